// The program's rule checker: the functions of rule_check.h that need the
// XML parser, each passing the call on to the rule checker module, which
// the first of them opens (rule_checker_module.h). The module is opened by
// its full name under the installation folder, <prefix>/lib, where the
// program's library search path points too: a name without a folder would be
// looked up with the search path of whoever calls dlopen, which is not the
// program when a sanitizer's runtime stands in for dlopen.
//
// The module is a part of the program: without it the program ends as the
// dynamic loader would have at start.
#include <cstdio>
#include <cstdlib>

#include <string>

#include "files/shared_library.h"
#include "plugin_host.h"
#include "rule_checker_module.h"

namespace cli {
namespace {

const RuleCheckerFunctions& Load() {
  const std::string install_dir = DefaultInstallDir();
  const std::string file = install_dir.empty()
                               ? std::string(DRAVLEN_RULE_CHECKER_LIBRARY)
                               : install_dir + "/lib/" + DRAVLEN_RULE_CHECKER_LIBRARY;
  wb::files::SharedLibrary found(file.c_str());
  decltype(&dravlen_rule_checker) entry = nullptr;
  found.Find("dravlen_rule_checker", &entry);
  const RuleCheckerFunctions* functions = entry ? entry() : nullptr;
  if (!found.ok() || functions == nullptr) {
    std::fprintf(stderr, "dravlen: cannot load %s\n",
                 found.ok() ? file.c_str() : found.error().c_str());
    std::_Exit(127);
  }
  return *functions;
}

// The module's functions, found by the first call.
const RuleCheckerFunctions& Checker() {
  static const RuleCheckerFunctions& functions = Load();
  return functions;
}

}  // namespace

RuleCheck CheckRuleFile(const std::string& path, const std::string& file) {
  return Checker().check_rule_file(path, file);
}

std::string SelectedRules(const RuleCheck& check, const std::set<std::string>& patterns,
                          const std::set<std::string>& groups) {
  return Checker().selected_rules(check, patterns, groups);
}

}  // namespace cli
