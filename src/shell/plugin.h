// The module's descriptor, as the host sees it.
#pragma once

#include "host/plugin.h"

// The one exported symbol of dravlen.so; the host finds it by this plain name.
extern "C" __attribute__((visibility("default"))) plugin_t PLUGIN;
