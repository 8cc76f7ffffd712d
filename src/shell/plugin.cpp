#include "shell/plugin.h"

#include "shell/run.h"

int PluginInit() {
  return PLUGIN_OK;
}

void PluginTerm() {}

// PLUGIN_UNL: the host unloads the module after every run, so each run starts
// from fresh module state (Switches 9, an empty rule base, empty maps).
extern "C" {
__attribute__((visibility("default"))) plugin_t PLUGIN = {
    IDP_INTERFACE_VERSION,
    PLUGIN_UNL,
    PluginInit,
    PluginTerm,
    PluginRun,
    "This is a dravlen plugin. It will clean code.",
    "A dravlen plugin module\n\nThis module can clean you code according to .XML-definition.\n",
    "Dravlen",
    "Alt-z",
};
}
