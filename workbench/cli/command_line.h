// dravlen's command line: the CLI11 app with the run's options on the top
// level and on "run", the commands beside the run, and the hidden commands
// that print the shell files; parsed, then the command that was given runs.
//
// Building the whole tree took about a millisecond at every start: every
// option of every subcommand is an object of its own, on fresh heap pages.
// A parse needs only the subcommand it will enter, and CLI11 decides that
// from the words alone, so PlanCommandLine reads them first:
//
//   dravlen patches a.bin --json   -> "patches" alone (its options)
//   dravlen a.bin --base 0         -> the top level's run options alone
//   dravlen --help                 -> everything (the help lists every command)
//   dravlen --db x patches a.bin   -> everything (a command after an option)
//
// Where the plan is not sure (a command's name anywhere but first, a help
// option on the top level, the shell files), the whole tree is built as
// before (also when "--" or "++" follows a command: the words after it may
// go back to the top level). Output, errors and exit codes are the same
// either way.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands.h"
#include "run_command.h"
#include "shell_files.h"

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

// What a parse of one command line needs of the tree.
struct CommandLinePlan {
  enum class Tree {
    kEverything,  // every subcommand and option
    kRun,         // the top level with the run's options, no subcommand
    kCommand,     // the top level without options, and the subcommand `command`
  };
  Tree tree = Tree::kEverything;
  std::string command;  // kCommand: the subcommand's name ("run" included)
};

// The plan for argv[1..argc-1], decided as CLI11 decides which word is a
// subcommand: only a first word that names one is taken as one with
// certainty (a later one might be an option's value, or follow "--").
CommandLinePlan PlanCommandLine(int argc, const char* const* argv);

// The names of every subcommand the whole tree holds, hidden ones included.
std::vector<std::string_view> SubcommandNames();

class CommandLine {
 public:
  explicit CommandLine(const CommandLinePlan& plan);
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Parses the line. Returns the exit status when the line ends here (help,
  // --version, a usage error; written to out or err), else nullopt.
  std::optional<int> Parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

  // Runs the command that was parsed; returns its exit status.
  int Run();

  const CLI::App& app() const { return *app_; }
  // The subcommand that was parsed; empty for the run on the top level.
  std::string ParsedCommand() const;
  const RunArgs& run_args() const { return run_args_; }
  const CommandArgs& command_args() const { return command_args_; }

 private:
  std::unique_ptr<CLI::App> app_;
  RunArgs run_args_;
  CommandArgs command_args_;
  ShellFileArgs shell_files_;
  std::vector<Command> commands_;
};

}  // namespace cli
