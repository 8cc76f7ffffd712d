// Helpers of the shell tests: the plug-in loaded as the host loads it, a
// folder to work in, and the user-visible events of a run.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "dravhost/ui.h"
#include "host/plugin.h"
#include "support/support.h"

namespace shell_test {

// dravlen.so, opened on construction and closed on destruction. Closing
// really unloads it, so the next Module starts from fresh module state.
class Module {
 public:
  Module() {
    handle_ = dlopen(DRAVLEN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << "dlopen: " << dlerror();
      return;
    }
    plugin_ = static_cast<plugin_t*>(dlsym(handle_, PLUGIN_SYMBOL));
    if (plugin_ == nullptr) ADD_FAILURE() << "no " << PLUGIN_SYMBOL << " in the module";
  }
  ~Module() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const plugin_t* plugin() const { return plugin_; }
  void* Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

  // One use from the plug-ins menu: init, run, term.
  void Run() {
    ASSERT_NE(plugin_, nullptr);
    ASSERT_EQ(plugin_->init(), PLUGIN_OK);
    plugin_->run(0);
    plugin_->term();
  }

 private:
  void* handle_ = nullptr;
  plugin_t* plugin_ = nullptr;
};

// Runs a fresh copy of the module once: loaded, run, unloaded.
inline void RunModuleOnce() {
  Module module;
  module.Run();
}

using support::ChangeDir;

// What the user sees, in order: "msg:", "warn:", "wait:", "hide", "form:" and
// "poll" entries. Selection and address requests are left out.
inline std::vector<std::string> Seen(const support::RecordingUi& ui) {
  using Kind = support::RecordingUi::Kind;
  std::vector<std::string> out;
  for (const auto& e : ui.events) {
    switch (e.kind) {
      case Kind::Message:
        out.push_back("msg:" + e.text);
        break;
      case Kind::Warning:
        out.push_back("warn:" + e.text);
        break;
      case Kind::WaitShown:
        out.push_back("wait:" + e.text);
        break;
      case Kind::WaitHidden:
        out.push_back("hide");
        break;
      case Kind::Form:
        out.push_back("form:" + e.text);
        break;
      case Kind::CancelPoll:
        out.push_back("poll");
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace shell_test
