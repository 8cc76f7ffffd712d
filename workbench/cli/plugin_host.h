// Plug-in modules in <installation folder>/plugins/, loaded as the host
// would load them: dlopen, the exported PLUGIN record, its interface version,
// then init, run and term, and dlclose after the run when the record's flags
// ask for it.
#pragma once

#include <string>
#include <vector>

#include "host/plugin.h"

namespace cli {

// The installation folder: the folder above the one that holds the running
// executable (<prefix>/bin/dravlen -> <prefix>), found from /proc/self/exe.
// Empty when that cannot be read.
std::string DefaultInstallDir();

// What the listing shows of one module file.
struct PluginInfo {
  std::string path;
  int version = 0;      // the record's interface version
  bool usable = false;  // version is IDP_INTERFACE_VERSION; the fields below are read
  std::string name;     // wanted name (menu entry)
  std::string hotkey;   // wanted hot key
  std::string comment;
  int flags = 0;
};

struct PluginScan {
  std::vector<PluginInfo> modules;  // in file-name order
  std::vector<std::string> errors;  // files that did not load, one text each
};

// Loads every "*.so" of dir in turn to read its record, then unloads it.
// The fields after the version are read only from records of version 76,
// since another version may lay its record out differently.
PluginScan ScanPlugins(const std::string& dir);

struct PluginChoice {
  const PluginInfo* module = nullptr;  // null: error says why
  std::string error;
};

// Picks by wanted name, hot key or file name (without ".so"), compared
// without regard to case; with an empty selector, the one module there is.
PluginChoice ChoosePlugin(const PluginScan& scan, const std::string& selector);

enum class RunOutcome {
  Ran,         // init accepted, run and term called
  Declined,    // init answered PLUGIN_SKIP; nothing else called
  LoadFailed,  // dlopen/dlsym failed, wrong version or missing entries
  Failed,      // run raised an exception, caught here
};

struct PluginRun {
  RunOutcome outcome = RunOutcome::LoadFailed;
  std::string error;
  bool unloaded = false;  // dlclose'd after the run, as PLUGIN_UNL asks
};

// Loads the module at path and runs it once with argument 0.
PluginRun RunPlugin(const std::string& path);

// Whether a module that RunPlugin ran is still loaded (its flags did not ask
// for an unload): the host keeps it until the program ends.
bool ModuleStaysLoaded();

}  // namespace cli
