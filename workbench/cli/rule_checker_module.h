// The rule checker module: the part of the program that reads and writes
// rule files (rule_check.h), built as a library of its own that the program
// opens when it first checks or writes one.
//
// Only check-rules and runs with --rules or --only read a rule file, and a
// run's summary reads the pattern names; every other command, an open that
// lists patches for one, needs none of it. Linked into the program, the XML
// parser was loaded at every start all the same, and the parser's API is
// C++ classes, which cannot be passed on function by function as the
// program does for its C libraries. So the checker, with the module's rule
// loader and text helpers it uses, lives in <prefix>/lib/libdravrulecheck.so,
// and the program finds in it one C function that gives the checker's
// functions (rule_checker_library.cpp); the tests link the checker itself.
#pragma once

#include <set>
#include <string>

#include "rule_check.h"

namespace cli {

struct RuleCheckerFunctions {
  RuleCheck (*check_rule_file)(const std::string& path, const std::string& file);
  std::string (*selected_rules)(const RuleCheck& check, const std::set<std::string>& patterns,
                                const std::set<std::string>& groups);
};

}  // namespace cli

// The module's only exported function.
extern "C" const cli::RuleCheckerFunctions* dravlen_rule_checker();
