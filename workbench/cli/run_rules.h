// The rule file of one run: the installation's, another one (--rules FILE),
// or only some of its patterns (--only NAME,...).
//
// The module reads plugins/dravlen.xml under the host's installation folder
// and nothing else, and it is never changed for this: a run with --rules or
// --only gets a host folder of its own, made for the run and removed after
// it, whose plugins/ holds links to the installation's modules and the rule
// file to use as dravlen.xml. That file is checked first (rule_check.h):
// errors stop the run before it starts, warnings are shown.
#pragma once

#include <string>
#include <vector>

#include "rule_check.h"

namespace cli {

class RunRules {
 public:
  RunRules() = default;
  ~RunRules();  // removes the run's host folder
  RunRules(const RunRules&) = delete;
  RunRules& operator=(const RunRules&) = delete;

  // Prepares the rule file for a run from install_dir. rules: --rules (empty
  // for the installation's file); only: the --only names (empty: all). 0
  // when the run may start, else the exit status, with the reasons on
  // standard error.
  int Prepare(const std::string& install_dir, const std::string& rules,
              const std::vector<std::string>& only);

  // The folder the run's host uses as its installation folder.
  const std::string& host_dir() const { return host_dir_; }
  // The rule file as the user knows it (for messages).
  const std::string& shown_file() const { return shown_file_; }
  // The patterns of the run's rule file, in file order (for the summary).
  // Read on first use when the installation's file is used as it is.
  const std::vector<std::string>& PatternNames();

 private:
  std::string host_dir_;
  std::string own_dir_;  // the run's host folder, when one was made
  std::string shown_file_;
  bool names_read_ = false;
  std::vector<std::string> names_;
};

// The --only list: names split at ",", empty ones dropped.
std::vector<std::string> SplitNames(const std::vector<std::string>& values);

}  // namespace cli
