// Ranges across addresses that no segment holds: which search texts are
// proven to do nothing there, and the range that skips such stretches
// against the plain loop that tries every pattern at every address.
#include "engine/unheld.h"

#include <random>

#include "dravhost/database.h"
#include "engine/run_state.h"
#include "engine_fixture.h"
#include "output/messages.h"

namespace dravlen::enginetest {
namespace {

TEST(UnheldReach, ProvenOnlyWhereNoTrialCanAct) {
  struct Case {
    const char* search;
    int reach;  // 0: not proven
  } cases[] = {
      {"", 1},
      {"-=[isCode(GetFlags(Begin))]-g[Begin-1]-i", 1},
      {"-=[isUnknown(GetFlags(Begin))&&RfirstB0(Begin)!=-1]-=[isCode(GetFlags(RfirstB0(Begin)))]",
       1},
      {"-=[isTail(GetFlags(Current))OR(isHead(GetFlags(Begin)))]", 1},
      {"-=[DfirstB(Begin)==-1]-=[Byte(Begin)!=0xFF]", 1},
      {"8B45", 1},
      {"FF15", 2},
      {"----FF:0F8B", 4},
      {"FF--FF-=[isCode(GetFlags(Current))]", 4},
      {"-=[1]8B", 1},
      {"-=", 1},  // no bracket: the check is 0
      // Trials that match, print or read the database where no segment is.
      {"FFFF", 0},
      {"FF:0F", 0},
      {"-=[Byte(Begin)==0xFF]", 0},
      {"-=[isUnknown(GetFlags(Begin))]", 0},
      {"-s[Begin]", 0},
      {"-c[note]8B", 0},
      {"[v:1]8B", 0},
      {"(0x90:1)", 0},
      {"-=[Byte(0x1000)]", 0},
      {"-=[GetFlags(Begin+1)]", 0},
      {"-=[Begin==0]", 0},
      {"-=[BeginD]", 0},
      {"-=[isCode(GetFlags(Begin)))]", 0},  // an evaluation error is shown
      {"-=[nothing]", 0},
      {"EB:zz", 0},  // a syntax error is shown
      {"zz", 0},
      {"----------------8B", 0},  // beyond the bytes the proof may read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(UnheldReach(c.search), c.reach);
  }
  // A text ends at its first NUL, as the matcher reads it: "-=[8" passes and
  // the trial matches at its end, whatever lies past the NUL.
  EXPECT_EQ(UnheldReach(std::string("-=[8\0"
                                    "67",
                                    7)),
            0);
}

class UnheldRange : public EngineTest {
 protected:
  void TearDown() override {
    CurrentRun().prefilter_enabled = true;
    EngineTest::TearDown();
  }

  struct Layout {
    std::vector<uint8_t> first, second;
    uint32_t gap;  // unheld addresses between the segments
    uint32_t lead, trail;
    ea_t Second() const { return kBase + static_cast<ea_t>(first.size()) + gap; }
    ea_t Start() const { return kBase - lead; }
    ea_t End() const { return Second() + static_cast<ea_t>(second.size()) + trail; }
  };

  // The range over the layout: the plain loop (a poll, then CleanAddress,
  // every pattern tried) or CleanAddressRange.
  Outcome Run(const Layout& l, long cancelAfter, bool plain) {
    Load(l.first);
    EXPECT_TRUE(dravhost::AddSegment(l.Second(), static_cast<uint32_t>(l.second.size()), ".text2",
                                     l.second));
    db().MakeCode(kBase);
    db().MakeCode(l.Second());
    ui().cancel_after_polls = cancelAfter;
    CurrentRun().prefilter_enabled = !plain;
    if (plain) {
      for (ea_t ea = l.Start(); ea < l.End(); ++ea) {
        if (IsCancelled()) {
          HideWaitBox();
          break;
        }
        CleanAddress(ea);
      }
    } else {
      CleanAddressRange(l.Start(), l.End());
    }
    EXPECT_EQ(TrialDepth, 0);
    Outcome o;
    TakeBytes(kBase, l.first.size(), &o);
    TakeBytes(l.Second(), l.second.size(), &o);
    TakeNotes(&o);
    return o;
  }
};

// Random rules, most of them proven to do nothing where no segment is and
// some not (then nothing is skipped), over two segments with a gap and
// unheld addresses around them, with Cancel at every poll of the plain run
// in turn (and never), with and without "Skip non-code bytes", with the
// batched polls answered by the host or made one by one: the same bytes,
// flags, comments and user-interface events.
TEST_F(UnheldRange, SkippedStretchesGiveTheSameResultsForEveryCancel) {
  std::mt19937 rng(20261215);
  const std::vector<std::string> proven = {
      "-=[isCode(GetFlags(Begin))]",
      "-=[isCode(GetFlags(Begin))]-c[code]",
      "-=[isCode(GetFlags(Begin))]90",
      "-=[isUnknown(GetFlags(Begin))&&RfirstB0(Begin)!=-1]-c[target]",
      "-=[isUnknown(GetFlags(Begin))]90-C[unknown nop]",
      "8B",
      "--90-s[Begin]",
      "FF--90",
      "-=[1]CC",
  };
  const std::vector<std::string> unproven = {"FF", "-=[Byte(Begin)==0xFF]-c[ff]", "-s[Current]",
                                             "-=[Byte(0x1002)==0x90]"};
  const std::vector<std::string> replaces = {"", "", "-h", "CC", "-c[done]", "90"};
  static const uint8_t alphabet[] = {0x90, 0xEB, 0xCC, 0x8B, 0xFF, 0x00};
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  int skipping = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    ResetModule(static_cast<uint16_t>(rng() % 4));  // ReanalyseCode and SkipNonCode
    const int patterns = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < patterns; ++i) {
      const bool all = round % 4 != 3;
      AddPattern("p" + std::to_string(i), pick(all || i > 0 ? proven : unproven), pick(replaces));
    }
    Layout l;
    l.first.resize(std::uniform_int_distribution<size_t>(2, 6)(rng));
    l.second.resize(std::uniform_int_distribution<size_t>(2, 6)(rng));
    for (auto* bytes : {&l.first, &l.second})
      for (auto& b : *bytes) b = alphabet[rng() % sizeof alphabet];
    l.gap = std::uniform_int_distribution<uint32_t>(0, 24)(rng);
    l.lead = rng() % 2 ? 12 : 0;
    l.trail = rng() % 2 ? 12 : 0;

    Calls().Clear();
    const Outcome never = Run(l, -1, true);
    const long polls = ui().polls;
    const long plainExprs = Calls().calcexpr;
    for (long cancelAfter = -1; cancelAfter <= polls; ++cancelAfter) {
      SCOPED_TRACE(cancelAfter);
      const Outcome plain = cancelAfter < 0 ? never : Run(l, cancelAfter, true);
      for (bool answer : {true, false}) {
        Calls().Clear();
        Calls().answer_batch = answer;
        const Outcome range = Run(l, cancelAfter, false);
        if (cancelAfter < 0 && answer && Calls().calcexpr < plainExprs) ++skipping;
        ASSERT_TRUE(range == plain) << (answer ? "batched" : "single") << "\n"
                                    << plain.Describe() << "\n"
                                    << range.Describe();
      }
    }
  }
  EXPECT_GT(skipping, 6);  // stretches were really skipped
}

// A range over 64 Ki unheld addresses between two small segments, with rules
// like the default ones: the trials run only at the held bytes and the few
// addresses before each segment, and every poll of the plain walk is made.
TEST_F(UnheldRange, AnUnheldStretchCostsNoTrial) {
  AddPattern("code", "-=[isCode(GetFlags(Begin))]90-c[nop]", "-h");
  AddPattern("target", "-=[isUnknown(GetFlags(Begin))&&RfirstB0(Begin)!=-1]-c[target]");
  Layout l;
  l.first = support::Hex("90 90 EB 00");
  l.second = support::Hex("90 C3");
  l.gap = 0x10000;
  l.lead = 0x100;
  l.trail = 0x100;
  Calls().answer_batch = true;
  Run(l, -1, false);
  const long addresses = static_cast<long>(l.End() - l.Start());
  EXPECT_EQ(ui().polls, addresses * (2 + 2 * 2));
  // Two proofs, then at most both trials at each held byte and at each of
  // the kUnheldReach - 1 addresses walked before a held one.
  EXPECT_LE(Calls().calcexpr, 2 + 2 * (6 + 2 * (kUnheldReach - 1)));
  // The trials at the held bytes ran: the comment goes after the 90.
  EXPECT_EQ(dravhost::GetComment(kBase + 1, false), "nop");
  EXPECT_EQ(dravhost::GetComment(l.Second() + 1, false), "nop");
}

}  // namespace
}  // namespace dravlen::enginetest
