// Exit statuses of the dravlen command, also listed in the footer of --help.
#pragma once

namespace cli {

enum ExitCode : int {
  kExitOk = 0,      // the command did its work
  kExitUsage = 1,   // bad arguments or form answers
  kExitInput = 2,   // the input file cannot be read or parsed
  kExitPlugin = 3,  // no usable plug-in, or the plug-in declined to run
  kExitOutput = 4,  // a result could not be written
};

constexpr const char* kExitCodesHelp =
    "Exit status: 0 ok, 1 bad arguments or form answers, 2 input file cannot be read\n"
    "or parsed, 3 no usable plug-in (missing, other interface version, declined),\n"
    "4 output could not be written.";

}  // namespace cli
