// The cleaning driver: the pattern walk at one address, nesting, Cancel,
// "Skip non-code bytes", the caught internal error and the debug lines.
#include "engine/cleaner.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "dravhost/database.h"
#include "engine/prefilter.h"
#include "engine/run_state.h"
#include "engine_fixture.h"
#include "output/texts.h"

namespace dravlen::enginetest {
namespace {

using Kind = support::RecordingUi::Kind;

class DriverTest : public EngineTest {};

TEST_F(DriverTest, EmptyTableAndEmptyTexts) {
  Load("EB 01 90");
  EXPECT_FALSE(CleanAddress(kBase));
  EXPECT_EQ(Output(), "");

  Switches = DebugMode;
  AddPattern("nosearch", "", "CC");
  AddPattern("noreplace", "EB");
  EXPECT_TRUE(CleanAddress(kBase));
  EXPECT_EQ(HexAt(kBase, 3), "EB 01 90");
  // noreplace hashes to bucket 2, nosearch to bucket 6.
  EXPECT_EQ(Output(),
            "Trying pattern noreplace at 1000\nPattern noreplace found at 1000\n"
            "Trying pattern nosearch at 1000\n");
}

TEST_F(DriverTest, PatternsApplyInTableOrderOnTheBytesTheEarlierOnesLeft) {
  Load("EB 01 90");
  AddPattern("b", "CC", "90");
  AddPattern("a", "CC", "C3");
  AddPattern("r", "EB01", "CC");
  EXPECT_TRUE(CleanAddress(kBase));  // r, a, b
  EXPECT_EQ(Output(), "Pattern r found at 1000\nPattern a found at 1000\n");
  EXPECT_EQ(HexAt(kBase, 3), "C3 01 90");
}

TEST_F(DriverTest, SkipNonCodeLooksAtTheItemThatHoldsTheAddress) {
  // 0x1000: mov eax, 1 (code); 0x1005..: unexplored
  Load("B8 01 00 00 00 90 90");
  db().MakeCode(kBase);
  do_unknown(kBase + 5, 0);
  do_unknown(kBase + 6, 0);
  AddPattern("any", "--");
  Switches = SkipNonCode | DebugMode;
  EXPECT_TRUE(CleanAddress(kBase + 2));  // a tail byte: tried at that very address
  EXPECT_EQ(Output(), "Trying pattern any at 1002\nPattern any found at 1002\n");
  ui().events.clear();
  ui().polls = 0;
  ASSERT_EQ(get_flags_ex(kBase + 5, 0) & MS_CLS, FF_UNK);
  EXPECT_FALSE(CleanAddress(kBase + 5));
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(ui().polls, 0);

  // A data item, and a tail byte of it.
  dravhost::Segment* seg = dravhost::SegmentAt(kBase);
  seg->flags[5] = (seg->flags[5] & ~MS_CLS) | FF_DATA;
  seg->flags[6] = (seg->flags[6] & ~MS_CLS) | FF_TAIL;
  EXPECT_FALSE(CleanAddress(kBase + 5));
  EXPECT_FALSE(CleanAddress(kBase + 6));
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(ui().polls, 0);

  Switches = DebugMode;  // without the switch, data and unexplored bytes are tried like code
  EXPECT_TRUE(CleanAddress(kBase + 5));
  EXPECT_TRUE(CleanAddress(kBase + 6));
}

TEST_F(DriverTest, CancelHidesTheWaitBoxEvenAfterAMatch) {
  Load("EB 01 90");
  AddPattern("b", "EB");
  AddPattern("r", "EB");
  // Polls: 0 before the walk, 1 and 2 for r (walk, trial), 3 for b's walk.
  ui().cancel_after_polls = 3;
  EXPECT_FALSE(CleanAddress(kBase));
  EXPECT_EQ(Output(), "Pattern r found at 1000\n");
  EXPECT_EQ(ui().polls, 4);
  ASSERT_FALSE(ui().events.empty());
  EXPECT_EQ(ui().events.back().kind, Kind::WaitHidden);

  // Cancelled before the walk: nothing tried.
  ui().events.clear();
  ui().polls = 0;
  ui().cancel_after_polls = 0;
  EXPECT_FALSE(CleanAddress(kBase));
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(ui().polls, 1);

  // A trial's own poll refuses it; the caller's next poll then hides the box.
  ui().events.clear();
  ui().polls = 0;
  ui().cancel_after_polls = 2;
  EXPECT_FALSE(CleanAddress(kBase));
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(ui().polls, 4);
}

TEST_F(DriverTest, InternalErrorIsCaughtAndTheDepthRestored) {
  Load("EB 05 90");
  AddPattern("first", "EB05", "CC");
  AddPattern("inner", "CC[::]");   // a capture with no name
  AddPattern("bad", "-p[inner]");  // shares inner's bucket and, added later, comes first
  std::vector<std::string> order;
  PatternTable.ForEach([&](const std::string& n, auto&) { order.push_back(n); });
  ASSERT_EQ(order, (std::vector<std::string>{"first", "bad", "inner"}));

  EXPECT_FALSE(CleanAddress(kBase));
  EXPECT_EQ(Output(), "Pattern first found at 1000\nInternal plugin error at: 1000\n");
  EXPECT_EQ(HexAt(kBase, 1), "CC");  // what was written stays
  EXPECT_EQ(TrialDepth, 0);

  // The next address starts afresh.
  ui().events.clear();
  EXPECT_TRUE(CleanAddress(kBase + 2));
  EXPECT_EQ(Output(), "Pattern bad found at 1002\n");
}

// A pattern that applies itself at the same address nests 257 trials; the
// 258th is refused. Run on a 1 MiB stack to show that the nesting fits.
struct NestResult {
  bool matched = false;
};

void* NestOnThread(void* arg) {
  static_cast<NestResult*>(arg)->matched = CleanAddress(kBase);
  return nullptr;
}

TEST_F(DriverTest, TheDeepestNestingFitsInASmallStack) {
  Load("90");
  AddPattern("self", "-p[self]");
  // 1 MiB in every build, the sanitizer one included, which fits too.
  const size_t stackSize = size_t{1} << 20;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ui().events.clear();
    ui().polls = 0;
    NestResult result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, NestOnThread, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // The innermost trial's own -p was refused; every trial then matched the
    // empty rest of its text.
    EXPECT_TRUE(result.matched);
    EXPECT_EQ(Output(),
              "Error: too deep recursion for pattern: self\nPattern self found at 1000\n");
    // One poll before the walk, one for the walk, one per trial: 257 ran and
    // the 258th polled before it was refused.
    EXPECT_EQ(ui().polls, 2 + 258);
    EXPECT_EQ(TrialDepth, 0);  // so the second round has the full depth again
  }

  // Refused with 257 in progress, and the count left as it was.
  ui().events.clear();
  TrialDepth = 257;
  EXPECT_EQ(TryPattern(kBase, *FindPattern("self")), BADADDR);
  EXPECT_EQ(TrialDepth, 257);
  EXPECT_EQ(Output(), "Error: too deep recursion for pattern: self\n");
  TrialDepth = 256;
  EXPECT_EQ(TryPattern(kBase, *FindPattern("self")), kBase);
  EXPECT_EQ(TrialDepth, 256);
  TrialDepth = 0;
}

// A trial that fails on its first byte: its poll, one byte read, no heap.
TEST_F(DriverTest, AFailingTrialIsCheap) {
  Load("90 90 90 90");
  AddPattern("p", "EB0102", "90");
  CurrentRun().prefilter_enabled = false;
  ui().events.reserve(1000);
  CleanAddress(kBase);  // the first trial at this depth sets up its map
  ui().polls = 0;
  Calls().get_byte = 0;
  const long before = Allocations();
  for (ea_t ea = kBase; ea < kBase + 4; ++ea) EXPECT_FALSE(CleanAddress(ea));
  EXPECT_EQ(Allocations(), before);
  EXPECT_EQ(Calls().get_byte, 4);
  EXPECT_EQ(ui().polls, 4 * 3);  // before the walk, before the pattern, in the trial
  CurrentRun().prefilter_enabled = true;
}

// Whichever allocation fails, the failure is reported at its address and
// the next address is cleaned as if nothing had happened.
TEST_F(DriverTest, AFailedAllocationIsReportedAndLeavesNothingBroken) {
  Load("EB 00 90 90");
  for (int i = 0; i < 40; ++i)
    AddPattern("p" + std::to_string(i), i % 2 ? "EB00" : "90", i % 3 ? "" : "--");
  AddPattern("capture", "EB[v:1]-=[v+1]-p[p1]", "[v:1]");
  bool failed = false;
  for (long n = 1; n <= 200; ++n) {
    SCOPED_TRACE(n);
    FreeRules();  // a new table makes the next address build its index again
    for (int i = 0; i < 40; ++i)
      AddPattern("p" + std::to_string(i), i % 2 ? "EB00" : "90", i % 3 ? "" : "--");
    AddPattern("capture", "EB[v:1]-=[v+1]-p[p1]", "[v:1]");
    ui().events.clear();
    FailAllocation(n);
    CleanAddress(kBase);
    FailAllocation(0);
    const std::string first = Output();
    failed = failed || first.find("Internal plugin error at: 1000\n") != std::string::npos;
    EXPECT_EQ(TrialDepth, 0);

    ui().events.clear();
    EXPECT_TRUE(CleanAddress(kBase + 2));
    CurrentRun().prefilter_enabled = false;
    const std::string filtered = Output();
    ui().events.clear();
    EXPECT_TRUE(CleanAddress(kBase + 2));
    CurrentRun().prefilter_enabled = true;
    EXPECT_EQ(filtered, Output());
  }
  EXPECT_TRUE(failed);
}

TEST_F(DriverTest, DebugLinesAreTextNotFormats) {
  Load("EB 01 90");
  AddPattern("50%s%n", "EB");
  Switches = DebugMode;
  EXPECT_TRUE(CleanAddress(kBase));
  EXPECT_EQ(Output(), "Trying pattern 50%s%n at 1000\nPattern 50%s%n found at 1000\n");

  support::TempDir dir;
  std::string log;
  {
    support::ChangeDir cwd(dir.Path());
    ui().events.clear();
    Switches = DebugMode | WriteLog;
    EXPECT_TRUE(CleanAddress(kBase));
    EXPECT_TRUE(CleanAddress(kBase));
    log = support::ReadFile(dir.Path("dravlen.log"));
  }
  EXPECT_EQ(Output(), "Pattern 50%s%n found at 1000\nPattern 50%s%n found at 1000\n");
  EXPECT_EQ(log, "Trying pattern 50%s%n at 1000\nTrying pattern 50%s%n at 1000\n");
}

// The found line is put together by hand: it must read as the format would
// make it, for every address width and for a name that holds format signs.
TEST_F(DriverTest, FoundLinesReadAsTheirFormat) {
  for (ea_t base : {ea_t{0}, ea_t{0x9}, ea_t{0x10}, ea_t{0xABCDEF0}, ea_t{0xFFFFFFF0}}) {
    support::TestDatabase db(base, support::Hex("EB 01"));
    ResetModule(0);
    AddPattern("n%d%%", "EB01");
    EXPECT_TRUE(CleanAddress(base));
    char expected[64];
    std::snprintf(expected, sizeof expected, texts::kPatternFound, "n%d%%", base);
    EXPECT_EQ(db.ui().Output(), expected);
  }
}

}  // namespace
}  // namespace dravlen::enginetest
