// The module's descriptor and its entries, as the host sees them.
#pragma once

#include "host/plugin.h"

// The one exported symbol of dravlen.so; the host finds it by this plain name.
extern "C" __attribute__((visibility("default"))) plugin_t PLUGIN;

namespace dravlen {

// Answers PLUGIN_OK and does nothing else.
int PluginInit();
// Does nothing.
void PluginTerm();

}  // namespace dravlen
