// dravlen check-rules [FILE]: the rule checker on the command line.
#pragma once

#include "commands.h"
#include "json_writer.h"
#include "rule_check.h"

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

inline constexpr std::string_view kCheckRulesName = "check-rules";

// Adds the check-rules subcommand to app.
Command AddCheckRulesCommand(CLI::App& app);

// The check as one JSON document (check-rules --json).
Json RuleCheckJson(const RuleCheck& check);

}  // namespace cli
