// The run command: rule file, options form, and the chosen mode.
#pragma once

#include <cstddef>

namespace dravlen {

// The options form in the host's form language: 18 lines, 537 characters.
// Its controls fill Mode, Switches, Start, End and OutputFile, in that order.
extern const char OptionsForm[];

// The whole run; the argument is not used. Nothing thrown gets past it.
void PluginRun(int arg);

}  // namespace dravlen
