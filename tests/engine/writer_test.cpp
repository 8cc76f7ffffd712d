// The replacement writer: replace tokens, hiding, and the reanalysis walk.
#include "engine/writer.h"

#include "dravhost/database.h"
#include "engine/matcher.h"
#include "engine_fixture.h"

namespace dravlen::enginetest {
namespace {

class WriterTest : public EngineTest {};

TEST_F(WriterTest, ReplaceTokens) {
  struct Case {
    const char* text;
    ea_t result;        // offset from kBase, or 0 for a stopped writing
    const char* bytes;  // the 6 bytes at kBase afterwards
    const char* output;
  } cases[] = {
      {"909090", 3, "90 90 90 44 55 66", ""},
      {"90(3)", 3, "90 90 90 44 55 66", ""},
      {"90(0)CC", 1, "CC 22 33 44 55 66", ""},
      {"90(-1)CC", 1, "CC 22 33 44 55 66", ""},
      {"90(1+1)", 2, "90 90 33 44 55 66", ""},
      {"----CC", 3, "11 22 CC 44 55 66", ""},
      {"90:FF", 0, "90 22 33 44 55 66",
       "Syntax error!\nReplace pattern: 90:FF, Position: 2, Address: 0x1001\n"},
      {"90(2)zz90", 0, "90 90 33 44 55 66",
       "Syntax error!\nReplace pattern: 90(2)zz90, Position: 5, Address: 0x1002\n"},
      {"(1)", 0, "11 22 33 44 55 66",
       "Syntax error!\nReplace pattern: (1), Position: 0, Address: 0x1000\n"},
      {"-=[1]", 0, "11 22 33 44 55 66",
       "Syntax error!\nReplace pattern: -=[1], Position: 0, Address: 0x1000\n"},
      {"-p[x]", 0, "11 22 33 44 55 66",
       "Syntax error!\nReplace pattern: -p[x], Position: 0, Address: 0x1000\n"},
      {"[End-Begin:1]", 1, "05 22 33 44 55 66", ""},
      {"[0x1234:2][End:4]", 6, "34 12 05 10 00 00", ""},
      {"[1:3]CC", 4, "11 22 33 CC 55 66", "Unsupported length of expression: 3\n"},
      {"----[7:1]-g[Begin]CC", 1, "CC 22 07 44 55 66", ""},
      {"-s[End]-s[Current]--", 1, "11 22 33 44 55 66",
       "Result=1005 at Address=1000\nResult=1000 at Address=1000\n"},
      {"---m[mark]--CC-g[mark]DD", 2, "11 DD CC 44 55 66", ""},
      {"-c[note]CC", 1, "CC 22 33 44 55 66", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Load("11 22 33 44 55 66");
    VarMap vars;
    vars.Set("Begin", kBase);
    vars.Set("End", kBase + 5);
    ea_t got = ReplacePattern(kBase, c.text, vars);
    EXPECT_EQ(got, c.result == 0 ? 0 : kBase + c.result);
    EXPECT_EQ(HexAt(kBase, 6), c.bytes);
    EXPECT_EQ(Output(), c.output);
  }
}

TEST_F(WriterTest, SearchAndReplaceShareTheMap) {
  struct Case {
    const char* search;
    const char* replace;
    const char* before;
    ea_t end;
    const char* after;
  } cases[] = {
      {"E8[off:4]", "E9[off:4]", "E8 10 00 00 00 C3", 5, "E9 10 00 00 00 C3"},
      {"EB01--", "909090", "EB 01 CC C3 C3 C3", 3, "90 90 90 C3 C3 C3"},
      {"EB[d:1]", "90(d)", "EB 03 CC CC CC C3", 2, "90 90 90 CC CC C3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    Load(c.before);
    VarMap vars;
    ea_t end = MatchPattern(kBase, c.search, &vars);
    ASSERT_EQ(end, kBase + c.end);
    ASSERT_NE(vars.Find("End"), nullptr);
    EXPECT_EQ(*vars.Find("End"), kBase + c.end);
    ReplacePattern(kBase, c.replace, vars);
    EXPECT_EQ(HexAt(kBase, 6), c.after);
  }
}

bool Hidden(ea_t ea) {
  return (dravhost::GetAbits(ea) & AFL_HIDDEN) != 0;
}

TEST_F(WriterTest, HideWithAndWithoutFill) {
  Load("B8 01 00 00 00 C3");
  db().MakeCode(kBase);
  VarMap vars;
  EXPECT_EQ(ReplacePattern(kBase, "-h(2,0x90)", vars), kBase + 2);
  EXPECT_EQ(HexAt(kBase, 6), "90 90 00 00 00 C3");
  EXPECT_TRUE(Hidden(kBase));
  EXPECT_TRUE(Hidden(kBase + 1));
  EXPECT_FALSE(Hidden(kBase + 2));
  EXPECT_EQ(get_flags_ex(kBase + 1, 0) & MS_CLS, FF_CODE);  // each filled byte made a NOP

  EXPECT_EQ(ReplacePattern(kBase + 2, "-h(2)-h", vars), kBase + 5);
  EXPECT_EQ(HexAt(kBase, 6), "90 90 00 00 00 C3");
  EXPECT_TRUE(Hidden(kBase + 2));
  EXPECT_TRUE(Hidden(kBase + 4));
  EXPECT_FALSE(Hidden(kBase + 5));

  EXPECT_EQ(ReplacePattern(kBase + 5, "-h(0)-h(-3)", vars), kBase + 5);
  EXPECT_FALSE(Hidden(kBase + 5));
}

TEST_F(WriterTest, HideOnlyUnreferencedBytes) {
  // 0x1000: jmp 0x1004; 0x1002: nop; nop; 0x1004: nop (a jump target); 0x1005: ret
  Load("EB 02 90 90 90 C3");
  db().MakeCode(kBase);
  db().MakeCode(kBase + 2);
  VarMap vars;
  // The nop at 0x1003 is reached only by the flow from 0x1002: hidden.
  ReplacePattern(kBase + 3, "-H", vars);
  EXPECT_TRUE(Hidden(kBase + 3));
  // The jump target is shown, and shown again when it was hidden.
  ReplacePattern(kBase + 4, "-h", vars);
  EXPECT_TRUE(Hidden(kBase + 4));
  ReplacePattern(kBase + 4, "-H", vars);
  EXPECT_FALSE(Hidden(kBase + 4));
  EXPECT_EQ(GetOtherCrefTo(kBase + 4), kBase);
  EXPECT_EQ(GetOtherCrefTo(kBase + 3), BADADDR);
}

// Addresses no segment holds take nothing, so a count of 2^31 costs only the
// held bytes it covers, including those it reaches round the top.
TEST_F(WriterTest, HugeHideCountsCostOnlyTheBytesOfTheDatabase) {
  Load("B8 01 00 00 00 C3");
  ASSERT_TRUE(dravhost::AddSegment(0xFFFFF000, 0xFFF, "top", {0x11, 0x22}, false));
  VarMap vars;
  EXPECT_EQ(ReplacePattern(kBase + 4, "-H(0x7fffffff,0x90)", vars), kBase + 4 + 0x7fffffffu);
  EXPECT_EQ(HexAt(kBase, 6), "B8 01 00 00 90 90");
  EXPECT_TRUE(Hidden(kBase + 5));
  EXPECT_FALSE(Hidden(0xFFFFF000)) << "beyond the count";

  // From the top segment round to the first one: 3 + 1 + 0x1000 + 6 bytes.
  EXPECT_EQ(ReplacePattern(0xFFFFFFFC, "-h(0x100A,0xCC)", vars), kBase + 6);
  EXPECT_EQ(HexAt(kBase, 6), "CC CC CC CC CC CC");
  EXPECT_TRUE(Hidden(0xFFFFFFFE));
  EXPECT_TRUE(Hidden(kBase));
  EXPECT_FALSE(Hidden(0xFFFFFFFB));
  EXPECT_EQ(ReplacePattern(0xFFFFFFFE, "-h(0x7fffffff)", vars), 0xFFFFFFFEu + 0x7fffffffu);
}

// A repeated byte likewise: the held bytes it covers are written, the rest
// only counted, round the top too.
TEST_F(WriterTest, HugeRepeatCountsCostOnlyTheBytesOfTheDatabase) {
  Load("B8 01 00 00 00 C3");
  ASSERT_TRUE(dravhost::AddSegment(0xFFFFF000, 0xFFF, "top", {0x11, 0x22}, false));
  VarMap vars;
  EXPECT_EQ(ReplacePattern(kBase + 4, "90(0x7fffffff)", vars), kBase + 4 + 0x7fffffffu);
  EXPECT_EQ(HexAt(kBase, 6), "B8 01 00 00 90 90");
  EXPECT_EQ(HexAt(0xFFFFF000, 2), "11 22") << "beyond the count";
  // From the top segment round to the first one: 3 + 1 + 0x1000 + 6 bytes.
  EXPECT_EQ(ReplacePattern(0xFFFFFFFC, "CC(0x100A)", vars), kBase + 6);
  EXPECT_EQ(HexAt(kBase, 6), "CC CC CC CC CC CC");
  EXPECT_EQ(HexAt(0xFFFFFFFC, 3), "CC CC CC");
  EXPECT_EQ(HexAt(0xFFFFFFFB, 1), "FF") << "before the cursor";
}

TEST_F(WriterTest, ReanalysisWalkStops) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<ea_t> walk;
  } cases[] = {
      // nop; jmp near +3 to 0x1009; 3 filler bytes; je (short): stop there.
      {"short conditional", "90 E9 03 00 00 00 CC CC CC 74 00 C3", {0x1000, 0x1001, 0x1009}},
      {"near conditional", "90 0F 84 00 00 00 00 C3", {0x1000, 0x1001}},
      {"ret", "90 C3", {0x1000, 0x1001}},
      {"loop of jumps", "90 EB FD", {0x1000, 0x1001}},  // jmp back to 0x1000, already visited
      {"call", "E8 01 00 00 00 CC C3", {0x1000, 0x1006}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.bytes);
    Switches = ReanalyseCode;
    Calls().Clear();
    ReanalyseFrom(kBase);
    EXPECT_EQ(Calls().walk, c.walk);
    EXPECT_EQ(get_flags_ex(c.walk.back(), 0) & MS_CLS, FF_CODE);
  }
}

TEST_F(WriterTest, WalkRunsAfterAWritingThatFinishedAndForInsnMoves) {
  Load("B8 01 00 00 00 74 00 C3");
  db().MakeCode(kBase);
  VarMap vars;

  Switches = 0;  // no walk, "-i" only moves
  Calls().Clear();
  EXPECT_EQ(ReplacePattern(kBase + 2, "-i", vars), kBase + 5);
  EXPECT_EQ(ReplacePattern(kBase, "-i", vars), kBase + 5);
  EXPECT_TRUE(Calls().walk.empty());

  Switches = ReanalyseCode;
  Calls().Clear();
  EXPECT_EQ(ReplacePattern(kBase, "zz", vars), 0u);  // stopped: no walk
  EXPECT_TRUE(Calls().walk.empty());
  EXPECT_EQ(ReplacePattern(kBase, "----", vars), kBase + 2);
  EXPECT_EQ(Calls().walk,
            (std::vector<ea_t>{0x1000, 0x1005}));  // from the start address, to the je

  // One byte over a five-byte instruction: the other four stay, and the walk
  // makes code again from the start.
  Calls().Clear();
  EXPECT_EQ(ReplacePattern(kBase, "C3", vars), kBase + 1);
  EXPECT_EQ(HexAt(kBase, 5), "C3 01 00 00 00");
  EXPECT_EQ(Calls().walk, (std::vector<ea_t>{0x1000}));
  EXPECT_EQ(get_flags_ex(kBase, 0) & MS_CLS, FF_CODE);
  EXPECT_EQ(get_item_end(kBase), kBase + 1);
}

TEST_F(WriterTest, FailedGroupSkipStopsTheWriting) {
  Load("90 90 90 C3");
  AddGroup("nop", {"90"});
  AddGroup("none", {"CC"});
  VarMap vars;
  EXPECT_EQ(ReplacePattern(kBase, "-f[nop]CC", vars), kBase + 4);
  EXPECT_EQ(HexAt(kBase, 4), "90 90 90 CC");
  Load("90 90 90");
  EXPECT_EQ(ReplacePattern(kBase, "-j[none]CC-J[none]CC", vars), 0u);
  EXPECT_EQ(HexAt(kBase, 3), "CC 90 90");
  Load("90 90 90");
  EXPECT_EQ(ReplacePattern(kBase, "-F[none]CC", vars), 0u);
  EXPECT_EQ(HexAt(kBase, 3), "90 90 90");
}

}  // namespace
}  // namespace dravlen::enginetest
