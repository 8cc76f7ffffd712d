// A run of the real module, from the descriptor's run entry to the unload.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "shell_support.h"
#include "support/support.h"

namespace {

using shell_test::RunModuleOnce;
using shell_test::Seen;
using Strings = std::vector<std::string>;

constexpr ea_t kBase = 0x401000;

const char kRules[] = R"(<?xml version="1.0"?>
<rules>
  <group name="filler" default="on"><search>90</search></group>
  <pattern name="nop"><search>90</search></pattern>
</rules>
)";

const Strings kStart = {"msg:Cleaning code\n", "msg:Parsing configuration file\n"};

Strings Then(Strings first, const Strings& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

class RunTest : public ::testing::Test {
 protected:
  // nop; nop; nop; ret; inc eax; ret. Code up to the first ret; the rest unexplored.
  RunTest() : db_(kBase, support::Hex("90 90 90 C3 40 C3")), cwd_(work_.Path()) {
    db_.MakeCode(kBase);
    dravhost::SetInstallDir(install_.Path());
    mkdir(install_.Path("plugins").c_str(), 0755);
  }

  void WriteRules(const std::string& xml) {
    support::WriteFile(install_.Path("plugins/dravlen.xml"), xml);
  }
  support::RecordingUi& ui() { return db_.ui(); }
  // A fresh script and record for the next run.
  void ResetUi() { ui() = support::RecordingUi(); }

  support::TempDir install_;
  support::TempDir work_;  // the host's current folder: dravlen.log goes here
  support::TestDatabase db_;
  shell_test::ChangeDir cwd_;
};

TEST_F(RunTest, UnusableRuleFileEndsTheRunWithAWarning) {
  struct Case {
    const char* what;
    bool write;
    std::string content;
  };
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  const Case cases[] = {
      {"missing", false, ""},
      {"empty", true, ""},
      {"only blanks", true, " \n"},
      {"not well-formed", true, "<rules><pattern name=\"p\"></rules>"},
      {"nested too deep for the parser", true, deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetUi();
    std::remove(install_.Path("plugins/dravlen.xml").c_str());
    if (c.write) WriteRules(c.content);
    RunModuleOnce();
    EXPECT_EQ(Seen(ui()), Then(kStart, {"warn:Cannot open dravlen.xml\n"}));
  }
}

TEST_F(RunTest, DuplicateNameEndsTheRunWithParsingError) {
  WriteRules("<rules><pattern name=\"p\"/><pattern name=\"p\"/></rules>");
  RunModuleOnce();
  EXPECT_EQ(Seen(ui()), Then(kStart, {"msg:Duplicate pattern: p\n", "msg:Parsing error!\n"}));
}

// The path is the installation folder and "/plugins/dravlen.xml" in a 260-byte
// buffer. One that does not fit is not shortened and opened: the shortened
// name is made to hold a valid rule file here, and still the run refuses.
TEST_F(RunTest, RuleFilePathMustFitItsBuffer) {
  const std::string suffix = "/plugins/dravlen.xml";
  for (size_t length : {259u, 260u, 261u}) {
    SCOPED_TRACE(length);
    ResetUi();
    std::string folder = install_.Path(std::to_string(length) + "-");
    ASSERT_LT(folder.size() + suffix.size(), length) << "temporary folder too deep";
    folder += std::string(length - suffix.size() - folder.size(), 'd');
    std::string path = folder + suffix;
    ASSERT_EQ(path.size(), length);
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/plugins").c_str(), 0755);
    support::WriteFile(path, kRules);
    support::WriteFile(path.substr(0, 259), kRules);  // what a cut would open
    dravhost::SetInstallDir(folder);
    ui().cancel_form = true;
    RunModuleOnce();
    if (length <= 259)
      EXPECT_EQ(Seen(ui()), Then(kStart, {"form:Dravlen 1.0 BETA 3"}));
    else
      EXPECT_EQ(Seen(ui()), Then(kStart, {"warn:Cannot open dravlen.xml\n"}));
  }
}

TEST_F(RunTest, CancelledFormDoesNothingMore) {
  WriteRules(kRules);
  ui().cancel_form = true;
  RunModuleOnce();
  EXPECT_EQ(Seen(ui()), Then(kStart, {"form:Dravlen 1.0 BETA 3"}));
}

// A fresh module offers "At range", "Reanalyse code" and "Write debug messages
// to log", an empty file name, and the current address as both bounds; the
// range from an address to itself tries nothing.
TEST_F(RunTest, FreshFormDefaultsAndAnEmptyRange) {
  WriteRules(kRules);
  ui().current_address = kBase + 2;
  RunModuleOnce();

  using Kind = support::RecordingUi::Kind;
  Strings requests;
  for (const auto& e : ui().events)
    if (e.kind == Kind::Selection || e.kind == Kind::Address)
      requests.push_back(e.kind == Kind::Selection ? "selection" : "address");
  EXPECT_EQ(requests, (Strings{"selection", "address", "address"}));

  ASSERT_EQ(ui().forms_seen.size(), 1u);
  const dravhost::Form& form = ui().forms_seen[0];
  ASSERT_EQ(form.controls.size(), 5u);
  EXPECT_EQ(form.controls[0].radio, 1);
  EXPECT_EQ(form.controls[1].checks, 9);
  EXPECT_EQ(form.controls[2].address, kBase + 2);
  EXPECT_EQ(form.controls[3].address, kBase + 2);
  EXPECT_EQ(form.controls[4].text, "");
  EXPECT_EQ(Seen(ui()),
            Then(kStart, {"form:Dravlen 1.0 BETA 3", "wait:Dravlen: working...", "hide"}));
}

// The range is [Start, End): with the selection as bounds, every byte address
// below the end is tried, and nothing from End on.
TEST_F(RunTest, RangeTriesEveryAddressBelowTheEnd) {
  WriteRules(kRules);
  ui().has_selection = true;
  ui().selection_start = kBase;
  ui().selection_end = kBase + 2;
  RunModuleOnce();
  ASSERT_EQ(ui().forms_seen.size(), 1u);
  EXPECT_EQ(ui().forms_seen[0].controls[2].address, kBase);
  EXPECT_EQ(ui().forms_seen[0].controls[3].address, kBase + 2);
  EXPECT_EQ(ui().Output(),
            "Cleaning code\nParsing configuration file\n"
            "Pattern nop found at 401000\nPattern nop found at 401001\n");
}

TEST_F(RunTest, EndBelowStartTriesNothing) {
  WriteRules(kRules);
  ui().form_answers = {"Starting address=0x401002", "Ending address=0x401000"};
  RunModuleOnce();
  EXPECT_EQ(Seen(ui()),
            Then(kStart, {"form:Dravlen 1.0 BETA 3", "wait:Dravlen: working...", "hide"}));
}

// A cancel seen by the range loop's own poll hides the box and ends the
// loop; the run still sends its own hide, and prints no result.
TEST_F(RunTest, CancelStopsTheRange) {
  WriteRules(kRules);
  ui().has_selection = true;
  ui().selection_start = kBase;
  ui().selection_end = kBase + 3;
  ui().cancel_after_polls = 0;
  RunModuleOnce();
  EXPECT_EQ(Seen(ui()), Then(kStart, {"form:Dravlen 1.0 BETA 3", "wait:Dravlen: working...", "poll",
                                      "hide", "hide"}));
}

TEST_F(RunTest, CleanAtAddressReportsTheResult) {
  WriteRules(kRules);
  struct Case {
    ea_t address;
    const char* output;
  };
  const Case cases[] = {
      {kBase + 1, "Pattern nop found at 401001\nsucceeded\n"}, {kBase + 3, "failed\n"},  // ret
  };
  for (const Case& c : cases) {
    ResetUi();
    ui().current_address = c.address;
    ui().form_answers = {"At current address"};
    RunModuleOnce();
    EXPECT_EQ(ui().Output(), "Cleaning code\nParsing configuration file\n" + std::string(c.output));
  }
  EXPECT_EQ(db_.Bytes(kBase, 4), support::Hex("90 90 90 C3"));  // no replace text
}

TEST_F(RunTest, RebuildWritesTheListingAndIgnoresTheEnd) {
  WriteRules(kRules);
  std::string listing = work_.Path("listing.txt");
  ui().current_address = kBase + 4;  // inc eax; ret
  ui().form_answers = {"Rebuild code", "Ending address=0", "File name=" + listing};
  RunModuleOnce();
  EXPECT_EQ(ui().Output(), "Cleaning code\nParsing configuration file\nsucceeded\n");
  EXPECT_NE(support::ReadFile(listing).find("inc"), std::string::npos);
  ASSERT_FALSE(ui().events.empty());
  EXPECT_EQ(ui().events.back().kind, support::RecordingUi::Kind::WaitHidden);
}

// Switches live as long as the module: a second run in the same module sees
// what the first chose, a run after unloading sees 9 again.
TEST_F(RunTest, SwitchesLastUntilTheModuleIsUnloaded) {
  WriteRules(kRules);
  {
    shell_test::Module module;
    ui().form_answers = {"Reanalyse code=off", "Skip non-code bytes=on", "Debug-mode=on",
                         "Write debug messages to log=off"};
    module.Run();
    ui().form_answers.clear();
    ui().cancel_form = true;
    module.Run();
    ASSERT_EQ(ui().forms_seen.size(), 2u);
    EXPECT_EQ(ui().forms_seen[1].controls[1].checks, 6);
  }
  ResetUi();
  ui().cancel_form = true;
  RunModuleOnce();
  ASSERT_EQ(ui().forms_seen.size(), 1u);
  EXPECT_EQ(ui().forms_seen[0].controls[1].checks, 9);
}

// The name is shown as it is, never read as a format.
TEST_F(RunTest, DebugLineShowsAPerCentSignUnchanged) {
  WriteRules("<rules><pattern name=\"a%sb%n\"><search>CC</search></pattern></rules>");
  ui().current_address = kBase;
  ui().form_answers = {"At current address", "Debug-mode=on", "Write debug messages to log=off"};
  RunModuleOnce();
  EXPECT_EQ(ui().Output(),
            "Cleaning code\nParsing configuration file\n"
            "Trying pattern a%sb%n at 401000\nfailed\n");
}

// Debug lines of two runs end up in dravlen.log in the current folder, the
// older first; nothing of them reaches the output window.
TEST_F(RunTest, LogCollectsTheLinesOfEveryRun) {
  WriteRules(kRules);
  for (int run = 0; run < 2; ++run) {
    ResetUi();
    ui().current_address = kBase + run;
    ui().form_answers = {"At current address", "Debug-mode=on"};
    RunModuleOnce();
    EXPECT_EQ(ui().Output().find("Trying"), std::string::npos);
  }
  EXPECT_EQ(support::ReadFile(work_.Path("dravlen.log")),
            "Trying pattern nop at 401000\nTrying pattern nop at 401001\n");
}

// A log that cannot be written (here: a folder in its place) loses the lines
// and nothing else.
TEST_F(RunTest, UnwritableLogIsSilent) {
  WriteRules(kRules);
  mkdir(work_.Path("dravlen.log").c_str(), 0755);
  ui().current_address = kBase;
  ui().form_answers = {"At current address", "Debug-mode=on"};
  RunModuleOnce();
  EXPECT_EQ(ui().Output(),
            "Cleaning code\nParsing configuration file\nPattern nop found at 401000\nsucceeded\n");
  EXPECT_TRUE(ui().Warnings().empty());
}

}  // namespace
