// dravlen: the workbench's command line. Opens a binary, runs a plug-in
// module on it with the terminal as its user interface, and keeps the result.
//
//   dravlen BINARY [run options]       runs the module (also: dravlen run BINARY ...)
//   dravlen patches|revert|export-dif|apply-dif|save-image|listing|functions|graph BINARY ...
#include <csignal>
#include <iostream>

#include "command_line.h"
#include "large_pages.h"
#include "process_end.h"
#include "standard_output.h"

namespace {

int Main(int argc, char** argv) {
  cli::CommandLine line(cli::PlanCommandLine(argc, argv));
  if (const std::optional<int> code = line.Parse(argc, argv, std::cout, std::cerr)) return *code;
  return line.Run();
}

}  // namespace

int main(int argc, char** argv) {
  cli::UseLargePages();
  // A reader that stops early (dravlen ... | head -1) must not end a run
  // before its work is saved: writes to it fail instead, and the exit status
  // tells.
  std::signal(SIGPIPE, SIG_IGN);
  cli::EndProcess(cli::FinishStandardOutput(Main(argc, argv)));
}
