// A run in which one allocation fails, for every allocation of the run in
// turn. Whatever fails, the host must get control back with no exception, the
// rule base and the wait box must be cleaned up, and the failure must be told.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "rules/rule_base.h"
#include "shell/run.h"
#include "shell_support.h"
#include "support/support.h"

namespace {

// 0: allocations succeed. n > 0: the n-th allocation from now throws.
long g_failCountdown = 0;
bool g_failed = false;

void* Allocate(std::size_t size) {
  if (g_failCountdown > 0 && --g_failCountdown == 0) {
    g_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

// TinyXML's parser is not exception-safe: when an allocation fails inside it,
// the nodes it has built so far are lost. Nothing outside TinyXML can give
// them back, so the leak checker is told to expect that.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libtinyxml\n";
}

namespace dravlen {
namespace {

constexpr ea_t kBase = 0x401000;

TEST(AllocFailureTest, NoFailureLeavesTheRun) {
  support::TempDir install, work;
  shell_test::ChangeDir cwd(work.Path());
  support::TestDatabase db(kBase, support::Hex("90 EB 00 74 02 40 48 C3"));
  db.MakeCode(kBase);
  mkdir(install.Path("plugins").c_str(), 0755);
  support::WriteFile(install.Path("plugins/dravlen.xml"), R"(<rules>
    <group name="filler" default="on"><search>90</search><search>87DB</search></group>
    <pattern name="short-jump" default="on"><search>EB00</search><replace>9090</replace></pattern>
    <pattern name="spare"><replace>90</replace></pattern>
  </rules>)");
  const std::string listing = work.Path("listing.txt");

  // Clean a range, then rebuild: the work inside and outside the driver.
  for (const char* mode : {"At range", "Rebuild code"}) {
    bool completed = false;
    long failures = 0;
    for (long n = 1; n < 100000 && !completed; ++n) {
      SCOPED_TRACE(std::string(mode) + ", failing allocation " + std::to_string(n));
      support::RecordingUi ui;
      ui.has_selection = true;
      ui.selection_start = kBase;
      ui.selection_end = kBase + 8;
      ui.form_answers = {mode, "File name=" + listing};
      dravhost::SetUserInterface(&ui);
      dravhost::SetInstallDir(install.Path());
      g_failed = false;
      g_failCountdown = n;
      EXPECT_NO_THROW(PluginRun(0));
      g_failCountdown = 0;
      dravhost::SetUserInterface(&db.ui());
      completed = !g_failed;
      failures += g_failed;

      EXPECT_TRUE(PatternTable.empty());
      EXPECT_TRUE(GroupTable.empty());
      int shown = 0;
      for (const auto& e : ui.events) {
        if (e.kind == support::RecordingUi::Kind::WaitShown) shown = 1;
        if (e.kind == support::RecordingUi::Kind::WaitHidden) shown = 0;
      }
      EXPECT_EQ(shown, 0) << "wait box left open";
      if (g_failed) {
        EXPECT_NE(ui.Output().find("Internal plugin error"), std::string::npos);
      }
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failures, 50);  // the failures really happened
  }
}

}  // namespace
}  // namespace dravlen
