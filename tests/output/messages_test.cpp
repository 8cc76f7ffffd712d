#include "output/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "dravhost/ui.h"
#include "output/options.h"
#include "support/support.h"

namespace dravlen {
namespace {

class MessagesTest : public ::testing::Test {
 protected:
  MessagesTest() : cwd_(dir_.Path()) { dravhost::SetUserInterface(&ui_); }
  ~MessagesTest() override {
    dravhost::SetUserInterface(nullptr);
    Switches = ReanalyseCode | WriteLog;
  }
  std::string Log() const { return support::ReadFile(dir_.Path("dravlen.log")); }

  support::TempDir dir_;
  support::ChangeDir cwd_;
  support::RecordingUi ui_;
};

// DebugLine formats; DebugText takes a finished line, whose per-cent signs
// are text.
TEST_F(MessagesTest, DebugLinesFollowTheSwitches) {
  struct Case {
    uint16_t switches;
    const char* window;
    const char* log;
  };
  const Case cases[] = {
      {0, "", ""},
      {WriteLog, "", ""},
      {ReanalyseCode | SkipNonCode, "", ""},
      {DebugMode, "Result=1F\nTrying a%sb at 0\n", ""},
      {DebugMode | WriteLog, "", "Result=1F\nTrying a%sb at 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    ui_.events.clear();
    std::remove(dir_.Path("dravlen.log").c_str());
    Switches = c.switches;
    DebugLine("Result=%X\n", 0x1Fu);
    DebugText("Trying a%sb at 0\n");
    EXPECT_EQ(ui_.Output(), c.window);
    EXPECT_EQ(Log(), c.log);
  }
}

TEST_F(MessagesTest, LoggedDebugLineIsCutAt4095Characters) {
  Switches = DebugMode | WriteLog;
  std::string text(5000, 'x');
  DebugLine("%s", text.c_str());
  EXPECT_EQ(Log(), text.substr(0, 4095));
}

TEST_F(MessagesTest, AppendToLogAddsTheBytesAsTheyAre) {
  support::WriteFile(dir_.Path("dravlen.log"), "older\n");
  AppendToLog("one");
  AppendToLog(" line\r\n");
  AppendToLog("");
  EXPECT_EQ(Log(), "older\none line\r\n");
}

}  // namespace
}  // namespace dravlen
