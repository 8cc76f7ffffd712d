#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "check_rules_command.h"
#include "exit_codes.h"

namespace cli {
namespace {

constexpr char kVersion[] = "dravlen 1.0";
constexpr char kRunName[] = "run";
constexpr char kDescription[] =
    "dravlen: runs a plug-in module such as Dravlen on an x86-32 binary, and works\n"
    "with what the runs left in the binary's database file.\n"
    "  dravlen BINARY [OPTIONS]           run the plug-in (also: dravlen run BINARY ...)\n"
    "  dravlen COMMAND BINARY [OPTIONS]   see the commands below; COMMAND --help for more\n"
    "Addresses are hexadecimal, with or without 0x.";

bool IsSubcommandName(const std::vector<std::string_view>& names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

std::vector<std::string_view> SubcommandNames() {
  std::vector<std::string_view> names = {kRunName};
  const std::vector<std::string_view> commands = CommandNames();
  names.insert(names.end(), commands.begin(), commands.end());
  names.insert(names.end(), {kCompletionName, kManPageName});
  return names;
}

CommandLinePlan PlanCommandLine(int argc, const char* const* argv) {
  using Tree = CommandLinePlan::Tree;
  const std::vector<std::string_view> names = SubcommandNames();
  // A command's name after the first word may be a subcommand, an option's
  // value or a positional, depending on what comes before it.
  for (int i = 2; i < argc; ++i) {
    if (IsSubcommandName(names, argv[i])) return {};
  }
  if (argc > 1 && IsSubcommandName(names, argv[1])) {
    const std::string_view first = argv[1];
    // The shell files describe every command.
    if (first == kCompletionName || first == kManPageName) return {};
    // "--" (and "++") can hand the words after it back to the top level,
    // which takes the run's options and binary.
    for (int i = 2; i < argc; ++i) {
      const std::string_view word = argv[i];
      if (word == "--" || word == "++") return {};
    }
    return {Tree::kCommand, std::string(first)};
  }
  // The top level's help lists every command (-h may also begin a cluster of
  // short options).
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.starts_with("-h") || word.starts_with("--help")) return {};
  }
  return {Tree::kRun, {}};
}

CommandLine::CommandLine(const CommandLinePlan& plan)
    : app_(std::make_unique<CLI::App>(kDescription, "dravlen")) {
  using Tree = CommandLinePlan::Tree;
  app_->footer(kExitCodesHelp);
  app_->set_version_flag("--version", kVersion);
  app_->require_subcommand(0, 1);

  // "dravlen BINARY ..." and "dravlen run BINARY ..." are the same command.
  if (plan.tree != Tree::kCommand) AddRunOptions(*app_, run_args_);
  if (plan.tree == Tree::kRun) return;
  const bool everything = plan.tree == Tree::kEverything;
  if (everything || plan.command == kRunName) {
    CLI::App* run =
        app_->add_subcommand(kRunName, "Run a plug-in module on a binary (the default)");
    AddRunOptions(*run, run_args_);
    run->footer(kExitCodesHelp);
  }
  if (everything) {
    commands_ = AddCommands(*app_, command_args_);
    AddShellFileCommands(*app_, shell_files_);
  } else if (plan.command != kRunName) {
    commands_ = AddCommands(*app_, command_args_, plan.command);
  }
}

CommandLine::~CommandLine() = default;

std::optional<int> CommandLine::Parse(int argc, const char* const* argv, std::ostream& out,
                                      std::ostream& err) {
  try {
    app_->parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app_->exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app_->exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app_->exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    app_->exit(e, out, err);
    return kExitUsage;
  }
  return std::nullopt;
}

int CommandLine::Run() {
  if (RunShellFiles(*app_, shell_files_, kVersion)) return kExitOk;
  for (const Command& command : commands_) {
    if (command.app->parsed()) return command.run();
  }
  return RunCommand(run_args_);
}

std::string CommandLine::ParsedCommand() const {
  const std::vector<CLI::App*> parsed = app_->get_subcommands();
  return parsed.empty() ? std::string() : parsed.front()->get_name();
}

}  // namespace cli
