// The run command: rule file, options form, and the chosen mode.
#pragma once

#include <cstddef>

#include "output/options_form.h"  // OptionsForm, the form the run asks

namespace dravlen {

// The whole run; the argument is not used. Nothing thrown gets past it.
void PluginRun(int arg);

}  // namespace dravlen
