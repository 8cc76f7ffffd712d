// The run: open a binary, pick a plug-in module, run it once with the
// terminal UI, and keep what it did in the database file.
#pragma once

#include <string>
#include <vector>

#include "workspace.h"

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

struct RunArgs {
  OpenArgs open;
  std::string host_dir;
  std::string plugin;
  bool list_plugins = false;
  std::string select;
  std::string cursor;
  std::vector<std::string> answers;
  bool cancel_form = false;
  bool batch = false;
  std::string save_image;
  bool overwrite_input = false;
  bool no_save = false;
  bool dry_run = false;
  double time_limit = 0;          // seconds; 0: none
  std::string verify;             // "", "check" or "revert"
  std::string rules;              // --rules FILE: the rule file of this run
  std::vector<std::string> only;  // --only NAME[,NAME]: only these patterns
  bool quiet = false;             // no "found" lines on a terminal
  bool json = false;              // the run's summary as JSON on standard output
};

// The run's options, on the top-level command and on "run" alike.
void AddRunOptions(CLI::App& app, RunArgs& args);

// Returns the exit status (exit_codes.h); errors are on standard error.
int RunCommand(const RunArgs& args);

// The installation folder that --host-dir names, or the default one.
std::string InstallDir(const std::string& host_dir);

}  // namespace cli
