// Exit statuses of the dravlen command, also listed in the footer of --help.
#pragma once

namespace cli {

enum ExitCode : int {
  kExitOk = 0,           // the command did its work
  kExitUsage = 1,        // bad arguments or form answers
  kExitInput = 2,        // the input file cannot be read or parsed
  kExitPlugin = 3,       // no usable plug-in, or the plug-in declined to run
  kExitOutput = 4,       // a result could not be written
  kExitRules = 5,        // the module did not load its rule file, or reported errors in it
  kExitRunFailed = 6,    // the module reported an internal error, or its rebuild failed
  kExitDiverged = 7,     // verification found a patch that changes what the code does
  kExitCancelled = 130,  // the run was cancelled (Ctrl-C), as a shell counts SIGINT
};

constexpr const char* kExitCodesHelp =
    "Exit status: 0 ok, 1 bad arguments or form answers, 2 input file cannot be read\n"
    "or parsed, 3 no usable plug-in (missing, other interface version, declined),\n"
    "4 output could not be written, 5 the rule file was not loaded or has errors\n"
    "(\"Cannot open dravlen.xml\", \"Parsing error!\", \"Syntax error!\"), 6 internal\n"
    "plug-in error or a failed rebuild, 7 verification found a patch that changes\n"
    "what the code does (--verify, verify), 130 cancelled with Ctrl-C.";

}  // namespace cli
