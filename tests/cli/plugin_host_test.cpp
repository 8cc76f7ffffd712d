// Finding, choosing and running plug-in modules in the test process.
#include "plugin_host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;

// Builds the path of a test module in FAKE_PLUGIN_DIR; Fake("probe") gives FAKE_PLUGIN_DIR +
// "/probe.so", and a name with no module behind it still gets a path.
std::string Fake(const std::string& name) {
  return std::string(FAKE_PLUGIN_DIR) + "/" + name + ".so";
}

TEST(PluginHostTest, ScanReadsRecordsAndSkipsFilesThatAreNoModules) {
  support::TempDir dir;
  for (const char* name : {"probe", "old"})
    fs::copy_file(Fake(name), dir.Path(std::string(name) + ".so"));
  support::WriteFile(dir.Path("junk.so"), "not a shared object");
  // The .txt file must count as neither a module nor an error: two modules and exactly one error
  // (for junk.so) are expected.
  support::WriteFile(dir.Path("notes.txt"), "ignored");

  const cli::PluginScan scan = cli::ScanPlugins(dir.Path());
  ASSERT_EQ(scan.modules.size(), 2u);
  // old.so comes first, ahead of probe.so; it is listed though unusable, with its version 75 read
  // but no name.
  EXPECT_EQ(fs::path(scan.modules[0].path).filename(), "old.so");
  EXPECT_FALSE(scan.modules[0].usable);
  EXPECT_EQ(scan.modules[0].version, 75);
  EXPECT_EQ(scan.modules[0].name, "");  // not read from a record of another layout
  EXPECT_TRUE(scan.modules[1].usable);
  EXPECT_EQ(scan.modules[1].name, "Probe");
  EXPECT_EQ(scan.modules[1].hotkey, "Alt-p");
  EXPECT_EQ(scan.modules[1].flags, PLUGIN_UNL);
  ASSERT_EQ(scan.errors.size(), 1u);
  EXPECT_NE(scan.errors[0].find("junk.so"), std::string::npos) << scan.errors[0];

  // A folder that does not exist yields no modules instead of failing.
  EXPECT_TRUE(cli::ScanPlugins(dir.Path("missing")).modules.empty());
}

TEST(PluginHostTest, ChoiceByNameHotKeyOrFileAndTheDefault) {
  cli::PluginScan scan;
  // A usable module named Dravlen with hotkey Alt-z, and an unusable version-75 module whose file
  // is old.so.
  scan.modules = {{"/p/dravlen.so", 76, true, "Dravlen", "Alt-z", "", 8},
                  {"/p/old.so", 75, false, "", "", "", 0}};
  struct Case {
    std::string selector;
    const char* path;  // null: no choice
  } cases[] = {
      {"Dravlen", "/p/dravlen.so"}, {"dravlen", "/p/dravlen.so"},
      {"ALT-Z", "/p/dravlen.so"},   {"old", nullptr},
      {"Alt-o", nullptr},           {"", nullptr},
  };
  // Names and hotkeys match regardless of case ("dravlen", "ALT-Z"); "old" matches only the
  // unusable module and is refused; an unknown hotkey, or an empty selector while two modules
  // exist, chooses nothing.
  for (const Case& c : cases) {
    const cli::PluginChoice choice = cli::ChoosePlugin(scan, c.selector);
    if (c.path) {
      ASSERT_NE(choice.module, nullptr) << c.selector << ": " << choice.error;
      EXPECT_EQ(choice.module->path, c.path);
    } else {
      EXPECT_EQ(choice.module, nullptr) << c.selector;
      EXPECT_FALSE(choice.error.empty()) << c.selector;
    }
  }
  EXPECT_NE(cli::ChoosePlugin(scan, "old").error.find("version 75"), std::string::npos);

  // With one module left, an empty selector takes it by default; if the only module is unusable,
  // the error names its version.
  scan.modules.pop_back();
  EXPECT_NE(cli::ChoosePlugin(scan, "").module, nullptr);
  scan.modules = {{"/p/old.so", 75, false, "", "", "", 0}};
  EXPECT_NE(cli::ChoosePlugin(scan, "").error.find("version 75"), std::string::npos);
}

TEST(PluginHostTest, UnloadsAfterTheRunOnlyWhenTheFlagsAskForIt) {
  support::TestDatabase db(0x1000, support::Hex("90 90 C3"));
  // The module's form is cancelled on every run, so the runs need no answers.
  db.ui().cancel_form = true;
  // probe carries PLUGIN_UNL, so it is unloaded after each run; keeper is kept loaded across its
  // two runs.
  for (int i = 0; i < 2; ++i) {
    const cli::PluginRun run = cli::RunPlugin(Fake("probe"));
    EXPECT_EQ(run.outcome, cli::RunOutcome::Ran) << run.error;
    EXPECT_TRUE(run.unloaded);
  }
  for (int i = 0; i < 2; ++i) {
    const cli::PluginRun run = cli::RunPlugin(Fake("keeper"));
    EXPECT_EQ(run.outcome, cli::RunOutcome::Ran) << run.error;
    EXPECT_FALSE(run.unloaded);
  }
  const std::string output = db.ui().Output();
  // Fresh state for every run of the unloaded module; the kept one counts on.
  EXPECT_EQ(output.find("run 2"), output.rfind("run 2")) << output;
  // Three fresh first runs are expected: probe twice, then keeper's first; keeper's second run
  // prints "run 2".
  size_t runs_of_1 = 0;
  for (size_t at = 0; (at = output.find("run 1 ", at)) != std::string::npos; ++at) ++runs_of_1;
  EXPECT_EQ(runs_of_1, 3u) << output;
}

TEST(PluginHostTest, DeclinedBrokenAndFailingModules) {
  support::TestDatabase db(0x1000, support::Hex("90 90 C3"));
  // A module that declines at init gets neither run nor term, so nothing is printed.
  const cli::PluginRun skipped = cli::RunPlugin(Fake("skipper"));
  EXPECT_EQ(skipped.outcome, cli::RunOutcome::Declined);
  EXPECT_EQ(db.ui().Output(), "") << "neither run nor term after a declining init";

  const cli::PluginRun old = cli::RunPlugin(Fake("old"));
  EXPECT_EQ(old.outcome, cli::RunOutcome::LoadFailed);
  EXPECT_NE(old.error.find("75"), std::string::npos) << old.error;

  const cli::PluginRun missing = cli::RunPlugin(Fake("nothing-here"));
  EXPECT_EQ(missing.outcome, cli::RunOutcome::LoadFailed);

  // The answer "Throw" makes probe fail inside its run.
  db.ui().form_answers = {"Throw"};
  const cli::PluginRun thrown = cli::RunPlugin(Fake("probe"));
  EXPECT_EQ(thrown.outcome, cli::RunOutcome::Failed);
  EXPECT_NE(thrown.error.find("probe failure"), std::string::npos) << thrown.error;
  EXPECT_NE(db.ui().Output().find("term\n"), std::string::npos) << "term follows a failed run";
}

}  // namespace
