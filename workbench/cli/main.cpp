// dravlen: the workbench's command line. Opens a binary, runs a plug-in
// module on it with the terminal as its user interface, and keeps the result.
//
//   dravlen BINARY [run options]       runs the module (also: dravlen run BINARY ...)
//   dravlen patches|revert|export-dif|apply-dif|save-image|listing|functions|graph BINARY ...
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#include "commands.h"
#include "exit_codes.h"
#include "large_pages.h"
#include "run_command.h"
#include "shell_files.h"
#include "standard_output.h"

namespace {

int Main(int argc, char** argv) {
  CLI::App app{
      "dravlen: runs a plug-in module such as Dravlen on an x86-32 binary, and works\n"
      "with what the runs left in the binary's database file.\n"
      "  dravlen BINARY [OPTIONS]           run the plug-in (also: dravlen run BINARY ...)\n"
      "  dravlen COMMAND BINARY [OPTIONS]   see the commands below; COMMAND --help for more\n"
      "Addresses are hexadecimal, with or without 0x.",
      "dravlen"};
  app.footer(cli::kExitCodesHelp);
  const std::string version = "dravlen 1.0";
  app.set_version_flag("--version", version);
  app.require_subcommand(0, 1);

  // "dravlen BINARY ..." and "dravlen run BINARY ..." are the same command.
  cli::RunArgs run_args;
  cli::AddRunOptions(app, run_args);
  CLI::App* run = app.add_subcommand("run", "Run a plug-in module on a binary (the default)");
  cli::AddRunOptions(*run, run_args);
  run->footer(cli::kExitCodesHelp);
  cli::CommandArgs command_args;
  const std::vector<cli::Command> commands = cli::AddCommands(app, command_args);
  cli::ShellFileArgs shell_files;
  cli::AddShellFileCommands(app, shell_files);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return cli::kExitUsage;
  }
  if (cli::RunShellFiles(app, shell_files, version)) return cli::kExitOk;
  for (const cli::Command& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  return cli::RunCommand(run_args);
}

}  // namespace

int main(int argc, char** argv) {
  cli::UseLargePages();
  // A reader that stops early (dravlen ... | head -1) must not end a run
  // before its work is saved: writes to it fail instead, and the exit status
  // tells.
  std::signal(SIGPIPE, SIG_IGN);
  return cli::FinishStandardOutput(Main(argc, argv));
}
