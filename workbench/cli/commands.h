// The commands beside the run: looking at and undoing what runs did, and
// exporting the database (patches, revert, export-dif, apply-dif,
// save-image, listing, graph).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "verify_command.h"
#include "workspace.h"

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

struct CommandArgs {
  OpenArgs open;
  std::string range;  // START:END
  bool all = false;
  std::string output;  // -o FILE, or a positional output
  std::string dif;
  std::string address;
  bool overwrite_input = false;
  bool json = false;  // --json: one JSON document on standard output
  VerifyArgs verify;
};

struct Command {
  CLI::App* app;
  std::function<int()> run;  // returns the exit status
};

// Adds the subcommands to app (only the one named only, when it is not
// empty); after parsing, run the one that was given.
std::vector<Command> AddCommands(CLI::App& app, CommandArgs& args, std::string_view only = {});

// The names of the subcommands AddCommands adds, in its order.
std::vector<std::string_view> CommandNames();

}  // namespace cli
