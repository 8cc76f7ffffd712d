// Why the module's rebuild failed, in the workbench's words. The module only
// says "failed"; the workbench looks at the same database for what stops a
// walk of the flow: no file to write, a file that cannot be written, a cycle
// of jumps with no other instruction in it, or a jump that goes nowhere.
#pragma once

#include <string>

#include "host/kernel.h"

namespace cli {

// Why a file could not be written at path, as far as can be told without
// writing it; empty when nothing stands in the way.
std::string CannotWrite(const std::string& path);

// The reason, as one phrase ("the jumps at 8049010 -> 8049012 -> 8049010
// go round in a cycle"); file is the name the form was given.
std::string ExplainFailedRebuild(ea_t start, const std::string& file);

}  // namespace cli
