// The worked example once more, through the real plug-in as the host runs it:
// loaded with dlopen, its form answered with "Rebuild code", run, unloaded.
// The listing must be the same golden text that RebuildCode gives directly.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "host/plugin.h"
#include "support/support.h"

namespace {

TEST(Module, RebuildsTheWorkedExampleIntoTheGoldenListing) {
  support::TempDir install, work;
  std::filesystem::create_directories(install.Path("plugins"));
  support::WriteFile(install.Path("plugins/dravlen.xml"),
                     support::ReadFile(std::string(DRAVLEN_SOURCE_DIR) + "/plugins/dravlen.xml"));
  dravhost::SetInstallDir(install.Path());

  support::TestDatabase db(0x401000, support::Hex("85 C0 74 05 40 EB 03 CC CC 48 C3"));
  std::string listing = work.Path("rebuilt.txt");
  db.ui().current_address = 0x401000;
  db.ui().form_answers = {"Rebuild code", "File name=" + listing};

  // The default switches send the walk's log lines to the current folder.
  std::string log;
  {
    support::ChangeDir in_work(work.Path());
    void* module = dlopen(DRAVLEN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto* plugin = static_cast<plugin_t*>(dlsym(module, PLUGIN_SYMBOL));
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->init(), PLUGIN_OK);
    plugin->run(0);
    plugin->term();
    dlclose(module);
    log = support::ReadFile(work.Path("dravlen.log"));
  }

  EXPECT_EQ(db.ui().Output(), "Cleaning code\nParsing configuration file\nsucceeded\n");
  EXPECT_EQ(support::ReadFile(listing),
            support::ReadFile(std::string(DRAVLEN_REBUILD_GOLDEN_DIR) + "/example.txt"));
  // Six walk steps, two lines each, whatever Debug-mode says.
  EXPECT_EQ(log.rfind("BuildGraph: start at 401000\nBuildGraph: After SkipJump we at 401000\n", 0),
            0u);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 12);
}

}  // namespace
