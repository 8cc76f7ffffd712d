// The replacement writer: runs a pattern's replace text where its search matched.
#pragma once

#include <cstdint>

#include "engine/var_map.h"
#include "host/kernel.h"

namespace dravlen {

// The cursor after the last token, or 0 when the writing stopped on a failure
// (a syntax error, a failed -J or -F); what was written stays.
ea_t ReplacePattern(ea_t address, const char* text, VarMap& vars);

// A code reference to address other than the fall-through from the item
// before it, or BADADDR.
ea_t GetOtherCrefTo(ea_t address);
// With ReanalyseCode set, has the host make code again from address along
// jumps and calls, up to the first conditional jump.
void ReanalyseFrom(ea_t address);

}  // namespace dravlen
