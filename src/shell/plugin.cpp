#include "shell/plugin.h"

#include "shell/run.h"

namespace dravlen {
namespace {

// Answers PLUGIN_OK and does nothing else.
int PluginInit() {
  return PLUGIN_OK;
}

// Does nothing.
void PluginTerm() {}

}  // namespace
}  // namespace dravlen

// PLUGIN_UNL: the host unloads the module after every run, so each run starts
// from fresh module state (Switches 9, an empty rule base, empty maps).
extern "C" {
__attribute__((visibility("default"))) plugin_t PLUGIN = {
    IDP_INTERFACE_VERSION,
    PLUGIN_UNL,
    dravlen::PluginInit,
    dravlen::PluginTerm,
    dravlen::PluginRun,
    "This is a dravlen plugin. It will clean code.",
    "A dravlen plugin module\n\nThis module can clean you code according to .XML-definition.\n",
    "Dravlen",
    "Alt-z",
};
}
