/*
 * Finds, picks and runs plug-in modules loaded with dlopen. ScanPlugins loads each .so of a folder
 * through a Module object, copies what its exported record holds into a PluginInfo, and unloads it
 * when that object goes. ChoosePlugin then picks one entry of that scan by selector. RunPlugin
 * loads the module again and calls init, run and term. A module whose flags lack PLUGIN_UNL is
 * kept loaded, which sets the flag that ModuleStaysLoaded reports.
 */
#include "plugin_host.h"

#include <dlfcn.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

namespace cli {

std::string DefaultInstallDir() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, so any failure gives
  // an empty string.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().parent_path().string();
}
namespace {

std::string Lower(std::string text) {
  // Each char goes through unsigned char first, since a negative char is outside the range tolower
  // accepts.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Text(const char* text) {
  // Record strings may be null; they become empty so they can be formatted and compared.
  return text ? text : "";
}

// Set once any run keeps its module loaded and never cleared, so it holds for the rest of the
// process.
bool g_module_kept = false;

// A loaded module, unloaded when the object goes unless released.
class Module {
 public:
  explicit Module(const std::string& path) {
    // RTLD_NOW resolves every symbol at load, so a module with an unresolved symbol fails here
    // rather than midway through a call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      error_ = Text(dlerror());
      return;
    }
    // On either failure record_ stays null and error_ holds the text, so callers test record()
    // first.
    record_ = static_cast<const plugin_t*>(dlsym(handle_, PLUGIN_SYMBOL));
    if (!record_) error_ = fmt::format("{}: no exported {} record", path, PLUGIN_SYMBOL);
  }
  ~Module() {
    if (handle_) dlclose(handle_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const plugin_t* record() const { return record_; }
  const std::string& error() const { return error_; }
  // handle_ is cleared whether or not dlclose succeeds, so the destructor never closes it a second
  // time.
  bool Unload() {
    const bool ok = handle_ && dlclose(handle_) == 0;
    handle_ = nullptr;
    record_ = nullptr;
    return ok;
  }
  // Drops the handle without closing it, so the destructor leaves the module mapped.
  void Keep() {
    if (handle_) g_module_kept = true;
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
  const plugin_t* record_ = nullptr;
  std::string error_;
};

std::string VersionError(const std::string& path, int version) {
  return fmt::format("{}: plug-in interface version {}, this host needs {}", path, version,
                     IDP_INTERFACE_VERSION);
}

}  // namespace

PluginScan ScanPlugins(const std::string& dir) {
  PluginScan scan;
  std::vector<std::string> paths;
  std::error_code ec;
  // With ec, a folder that cannot be opened ends the loop quietly instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".so" && entry.is_regular_file(ec)) {
      paths.push_back(entry.path().string());
    }
  }
  // Sorting gives file-name order whatever order the directory yields.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    // The module is unloaded at the end of each iteration, so the record's strings are copied
    // rather than pointed to.
    Module module(path);
    if (!module.record()) {
      scan.errors.push_back(module.error());
      continue;
    }
    PluginInfo info;
    info.path = path;
    // Only the version is read before it is checked; the other fields are read only when it
    // matches.
    info.version = module.record()->version;
    info.usable = info.version == IDP_INTERFACE_VERSION;
    if (info.usable) {
      info.flags = module.record()->flags;
      info.name = Text(module.record()->wanted_name);
      info.hotkey = Text(module.record()->wanted_hotkey);
      info.comment = Text(module.record()->comment);
    }
    scan.modules.push_back(std::move(info));
  }
  return scan;
}

PluginChoice ChoosePlugin(const PluginScan& scan, const std::string& selector) {
  PluginChoice choice;
  // With no selector exactly one module must exist: two .so files give the "several" error even if
  // one is unusable.
  if (selector.empty()) {
    if (scan.modules.size() == 1) {
      const PluginInfo& only = scan.modules.front();
      if (only.usable) {
        choice.module = &only;
      } else {
        choice.error = VersionError(only.path, only.version);
      }
    } else if (scan.modules.empty()) {
      choice.error = "no plug-in module found";
    } else {
      choice.error = "several plug-in modules found; pick one with --plugin NAME|HOTKEY";
    }
    return choice;
  }
  const std::string wanted = Lower(selector);
  std::vector<const PluginInfo*> incompatible;
  for (const PluginInfo& info : scan.modules) {
    const std::string stem = Lower(std::filesystem::path(info.path).stem().string());
    // An unusable module can match only by file stem, since its name and hot key were never read;
    // it only explains the failure when no usable module matches.
    if (!info.usable) {
      if (stem == wanted) incompatible.push_back(&info);
      continue;
    }
    if (Lower(info.name) == wanted || Lower(info.hotkey) == wanted || stem == wanted) {
      // The first usable match in file-name order wins; the pointer refers into scan, which must
      // outlive the choice.
      choice.module = &info;
      return choice;
    }
  }
  choice.error = incompatible.empty()
                     ? fmt::format("no plug-in module named \"{}\"", selector)
                     : VersionError(incompatible.front()->path, incompatible.front()->version);
  return choice;
}

bool ModuleStaysLoaded() {
  return g_module_kept;
}

PluginRun RunPlugin(const std::string& path) {
  PluginRun result;
  Module module(path);
  const plugin_t* record = module.record();
  if (!record) {
    result.error = module.error();
    return result;
  }
  if (record->version != IDP_INTERFACE_VERSION) {
    result.error = VersionError(path, record->version);
    return result;
  }
  if (!record->init || !record->run) {
    result.error = fmt::format("{}: the {} record has no init or run entry", path, PLUGIN_SYMBOL);
    return result;
  }
  const std::string name = Text(record->wanted_name);
  // init is called only after the version and entry checks pass; PLUGIN_SKIP returns before run
  // and term.
  if (record->init() == PLUGIN_SKIP) {
    result.outcome = RunOutcome::Declined;
    result.error = fmt::format("plug-in \"{}\" is not available here (its init declined)", name);
    return result;
  }
  result.outcome = RunOutcome::Ran;
  try {
    record->run(0);
  } catch (const std::exception& e) {
    result.outcome = RunOutcome::Failed;
    result.error = fmt::format("plug-in \"{}\" failed: {}", name, e.what());
  } catch (...) {
    result.outcome = RunOutcome::Failed;
    result.error = fmt::format("plug-in \"{}\" failed with an unknown exception", name);
  }
  // term runs even after run threw, and before any dlclose, while the module's code is still
  // mapped.
  if (record->term) record->term();
  if (record->flags & PLUGIN_UNL) {
    result.unloaded = module.Unload();
  } else {
    // The host keeps such a module until it ends.
    module.Keep();
  }
  return result;
}

}  // namespace cli
