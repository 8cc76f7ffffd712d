#include "output/messages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

// The log is written only as a regular file of that name: a symbolic link
// (to a file of the user's, or dangling) is not followed, and a FIFO
// without a reader neither blocks nor takes the text.
TEST_F(MessagesTest, AppendToLogWritesOnlyTheLogItself) {
  support::WriteFile(dir_.Path("precious"), "keep\n");
  for (const char* target : {"precious", "made-through-the-link"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::symlink(target, "dravlen.log"), 0);
    AppendToLog("line\n");
    EXPECT_EQ(support::ReadFile(dir_.Path("precious")), "keep\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("made-through-the-link")));
    ASSERT_EQ(std::remove("dravlen.log"), 0);
  }
  ASSERT_EQ(::mkfifo("dravlen.log", 0600), 0);
  AppendToLog("line\n");
  EXPECT_TRUE(std::filesystem::is_fifo(dir_.Path("dravlen.log")));
}

}  // namespace
}  // namespace dravlen
