// The entry of the rule checker module (rule_checker_module.h).
#include "rule_checker_module.h"

extern "C" __attribute__((visibility("default"))) const cli::RuleCheckerFunctions*
dravlen_rule_checker() {
  static constexpr cli::RuleCheckerFunctions functions{&cli::CheckRuleFile, &cli::SelectedRules};
  return &functions;
}
