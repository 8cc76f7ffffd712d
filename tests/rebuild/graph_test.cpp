// The flow walk over small programs: which nodes it makes, in which order,
// which edges it stores, and how it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "output/options.h"
#include "rebuild/graph.h"
#include "rebuild/listing.h"
#include "support/support.h"

namespace dravlen {
namespace {

constexpr ea_t kBase = 0x401000;

using Edge = std::tuple<uint32_t, uint32_t, int>;  // from, to, cell value

// Keeps the module-wide switches and maps from leaking between tests; the
// switches start clear, so nothing is written to a log unless a test asks.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Switches;
    Switches = 0;
    ClearRebuildMaps();
  }
  void TearDown() override {
    Switches = saved_;
    ClearRebuildMaps();
  }

 private:
  uint16_t saved_ = 0;
};

std::vector<Edge> Edges(const EdgeMatrix& m) {
  std::vector<Edge> edges;
  for (uint32_t r = 0; r < m.count(); ++r)
    for (uint32_t c = 0; c < m.count(); ++c)
      if (m.Get(r, c) != 0) edges.emplace_back(r, c, m.Get(r, c));
  return edges;
}

std::vector<ea_t> Addresses(const NodeTable& nodes) {
  std::vector<ea_t> out;
  for (size_t i = 0; i < nodes.Size(); ++i) out.push_back(nodes.Address(i));
  return out;
}

struct WalkCase {
  const char* name;
  const char* source;       // assembled at kBase; the walk starts there
  std::vector<ea_t> nodes;  // offsets from kBase, in index order
  std::vector<Edge> edges;
  uint32_t count;
  int result;
  size_t warnings;  // "SkipJump failed!" boxes
};

TEST_F(Walk, BuildsTheGraphOfSmallPrograms) {
  const std::vector<WalkCase> cases = {
      {"start at a return", "ret", {0}, {}, 0, 0, 0},
      {"start at a short jump", "jmp short x\nint3\nx: ret", {3}, {}, 0, 0, 0},
      {"near jump, no-operation and short jump skipped in one step",
       "jmp near a\nint3\na: nop\njmp short y\nint3\ny: inc eax\nret",
       {10, 11},
       {{0, 1, 1}},
       2,
       0,
       0},
      {"near conditional form",
       "inc eax\njz near t\ndec eax\nret\nt: ret",
       {0, 9, 7, 8},
       {{0, 1, 0x74}, {0, 2, 1}, {2, 3, 1}},
       4,
       0,
       0},
      {"jecxz",
       "inc eax\njecxz t\ndec eax\nret\nt: ret",
       {0, 5, 3, 4},
       {{0, 1, 0xE3}, {0, 2, 1}, {2, 3, 1}},
       4,
       0,
       0},
      {"prefixed jz is an ordinary node",
       "inc eax\ndb 0x2E\njz t\nret\nt: ret",
       {0, 1, 4},
       {{0, 1, 1}, {1, 2, 1}},
       3,
       0,
       0},
      {"two-instruction loop", "x: inc eax\njnz x\nret", {0, 3}, {{0, 1, 1}}, 2, 0, 0},
      {"conditional jump to a known node",
       "n: inc eax\ndec eax\njz n\nret",
       {0, 1, 4},
       {{0, 1, 1}, {1, 0, 0x74}, {1, 2, 1}},
       3,
       0,
       0},
      {"two conditional jumps in a row",
       "inc eax\njz t1\njnz t2\ndec eax\nret\nt1: ret\nt2: ret",
       {0, 7, 8, 5, 6},
       {{0, 1, 0x74}, {0, 2, 0x75}, {0, 3, 1}, {3, 4, 1}},
       5,
       0,
       0},
      {"jump back to an earlier node",
       "n: inc eax\ndec eax\njmp short n",
       {0, 1},
       {{0, 1, 1}, {1, 0, 1}},
       2,
       0,
       0},
      {"start at a conditional jump: its edges leave node 0",
       "jz t\ninc eax\nret\nt: ret",
       {4, 2, 3},
       {{0, 1, 1}, {1, 2, 1}},
       3,
       1,
       0},
      // Both ways out of each jz meet at the next one: walked once per path.
      {"short chain of conditional jumps whose ways meet",
       "inc eax\ntimes 8 db 0x74, 0x01, 0x90\nret",
       {0, 25},
       {{0, 1, 1}},
       2,
       0,
       0},
      {"jump to itself", "x: jmp short x", {}, {}, 0, -1, 1},
      {"two jumps to each other", "a: jmp short b\nb: jmp short a", {}, {}, 0, -1, 1},
      {"no-operation and jump back", "a: nop\njmp short a", {}, {}, 0, -1, 1},
      {"conditional jump to itself", "inc eax\nx: jz x\nret", {0}, {}, 0, -1, 0},
      {"conditional jump reached again by a jump",
       "inc eax\nx: jz t\njmp short x\nt: ret",
       {0, 5},
       {{0, 1, 0x74}},
       2,
       -1,
       0},
      {"conditional jumps targeting each other",
       "inc eax\na: jz b\nret\nb: jz a",
       {0},
       {},
       0,
       -1,
       0},
      // Target and fall-through are one address: no branch, plain flow on.
      {"conditional jump to its own next instruction",
       "inc eax\njz n\nn: dec eax\nret",
       {0, 3, 4},
       {{0, 1, 1}, {1, 2, 1}},
       3,
       0,
       0},
      {"near conditional jump to its own next instruction, at the start",
       "jz near n\nn: dec eax\nret",
       {6, 7},
       {{0, 1, 1}},
       2,
       0,
       0},
      {"jump to the next instruction that leads back to it",
       "inc eax\nx: jz n\nn: jmp short x",
       {0},
       {},
       0,
       -1,
       0},
      {"a failing branch stores nothing",
       "inc eax\njz x\ndec eax\nret\nx: jmp short x",
       {0},
       {},
       0,
       -1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TestDatabase db(kBase, support::Assemble(c.source, kBase));
    NodeTable nodes;
    EdgeMatrix matrix;
    EXPECT_EQ(BuildGraph(kBase, kBase, matrix, nodes), c.result);
    std::vector<ea_t> expected;
    for (ea_t offset : c.nodes) expected.push_back(kBase + offset);
    EXPECT_EQ(Addresses(nodes), expected);
    EXPECT_EQ(Edges(matrix), c.edges);
    EXPECT_EQ(matrix.count(), c.count);
    auto warnings = db.ui().Warnings();
    EXPECT_EQ(warnings.size(), c.warnings);
    for (const auto& w : warnings) EXPECT_EQ(w, "SkipJump failed!");
  }
}

TEST(JumpCondition, ReadsTheConditionFromTheBytes) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"74 00", 0x74},
      {"0F 84 00 00 00 00", 0x74},
      {"7F 00", 0x7F},
      {"70 00", 0x70},
      {"0F 8F 00 00 00 00", 0x7F},
      {"0F 80 00 00 00 00", 0x70},
      {"E3 00", 0xE3},
      {"2E 74 00", 0},
      {"66 0F 84 00 00", 0},
      {"E0 00", 0},
      {"E1 00", 0},
      {"E2 00", 0},
      {"0F 90 C0", 0},
      {"EB 00", 0},
      {"90", 0},
  };
  for (const auto& [hex, code] : cases) {
    support::TestDatabase db(kBase, support::Hex(hex));
    EXPECT_EQ(GetJumpCondition(kBase), code) << hex;
  }
}

TEST_F(Walk, LabelsNameWhereTheStepBegan) {
  support::TestDatabase db(kBase,
                           support::Assemble("jz t\njmp near y\nt: ret\ny: inc eax\nret", kBase));
  NodeTable nodes;
  EdgeMatrix matrix;
  // The first node of the outermost walk's own steps is y, node 1; t is node 0
  // of the branch walk.
  ASSERT_EQ(BuildGraph(kBase, kBase, matrix, nodes), 1);
  // The conditional jump's own step stores its label too; no node has it.
  EXPECT_EQ(LabelText(LabelMap.at(0x401000)).view(), "loc_401000:\n");
  EXPECT_EQ(LabelText(LabelMap.at(0x401007)).view(), "loc_401007:\n");  // t, reached directly
  EXPECT_EQ(LabelText(LabelMap.at(0x401008)).view(), "loc_401002:\n");  // y, through the near jump
  EXPECT_EQ(LabelMap.size(), 4u);                                       // and the return after y
}

TEST_F(Walk, NotesOnlyInDebugMode) {
  // Eleven instructions, so that node 10 shows its index in hexadecimal.
  std::string source;
  for (int i = 0; i < 10; ++i) source += "inc eax\n";
  source += "ret\n";
  for (bool debug : {false, true}) {
    Switches = debug ? DebugMode : 0;
    ClearRebuildMaps();
    support::TestDatabase db(kBase, support::Assemble(source, kBase));
    NodeTable nodes;
    EdgeMatrix matrix;
    ASSERT_EQ(BuildGraph(kBase, kBase, matrix, nodes), 0);
    if (!debug) {
      EXPECT_TRUE(NoteMap.empty());
    } else {
      EXPECT_EQ(NoteMap.size(), 11u);
      EXPECT_EQ(NoteMap.at(0x401000), "0x401000 (0)");
      EXPECT_EQ(NoteMap.at(0x40100A), "0x40100A (A)");
    }
  }
}

TEST_F(Walk, LogLinesFollowWriteLogAlone) {
  support::TempDir dir;
  support::ChangeDir in_dir(dir.Path());
  support::TestDatabase db(kBase, support::Assemble("jmp short x\nint3\nx: inc eax\nret", kBase));
  for (uint16_t switches : {uint16_t{DebugMode}, uint16_t{WriteLog}}) {
    Switches = switches;
    NodeTable nodes;
    EdgeMatrix matrix;
    EXPECT_EQ(BuildGraph(kBase, kBase, matrix, nodes), 0);
  }
  std::string log = support::ReadFile(dir.Path("dravlen.log"));
  // Only the WriteLog run wrote, two lines per step; nothing went to the
  // output window in either run.
  EXPECT_EQ(log,
            "BuildGraph: start at 401000\n"
            "BuildGraph: After SkipJump we at 401003\n"
            "BuildGraph: start at 401004\n"
            "BuildGraph: After SkipJump we at 401004\n");
  EXPECT_EQ(db.ui().Output(), "");
}

TEST_F(Walk, CancelEndsTheWalk) {
  support::TestDatabase db(kBase, support::Assemble("inc eax\ninc eax\ninc eax\nret", kBase));
  db.ui().cancel_after_polls = 2;  // the third step sees the cancel
  NodeTable nodes;
  EdgeMatrix matrix;
  EXPECT_EQ(BuildGraph(kBase, kBase, matrix, nodes), -1);
  EXPECT_EQ(nodes.Size(), 2u);
  bool hidden = false;
  for (const auto& e : db.ui().events) hidden |= e.kind == support::RecordingUi::Kind::WaitHidden;
  EXPECT_TRUE(hidden);
}

TEST_F(Walk, GivesUpOnCodeWithTooManyPaths) {
  // 2^60 paths through 60 conditional jumps whose ways meet again.
  support::TestDatabase db(kBase,
                           support::Assemble("inc eax\ntimes 60 db 0x74, 0x01, 0x90\nret", kBase));
  NodeTable nodes;
  EdgeMatrix matrix;
  EXPECT_EQ(BuildGraph(kBase, kBase, matrix, nodes), -1);
  EXPECT_TRUE(db.ui().Warnings().empty());
}

TEST_F(Walk, LongChainsOfConditionalJumpsDoNotExhaustTheStack) {
  // Units of "inc eax; jz next unit; ret": every jump's target walk meets the
  // next jump, so a recursive walk would go 100,000 levels deep.
  constexpr int kUnits = 100000;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < kUnits; ++i) bytes.insert(bytes.end(), {0x40, 0x74, 0x01, 0xC3});
  bytes.push_back(0xC3);
  support::TestDatabase db(kBase, bytes);
  NodeTable nodes;
  EdgeMatrix matrix;
  ASSERT_EQ(BuildGraph(kBase, kBase, matrix, nodes), 0);
  EXPECT_EQ(nodes.Size(), 2u * kUnits + 1);
  // Unit k's inc gets index k, its return is numbered after the deeper units.
  EXPECT_EQ(matrix.Get(kUnits - 1, kUnits), 0x74);
  EXPECT_EQ(matrix.Get(kUnits - 1, kUnits + 1), 1);
  EXPECT_EQ(matrix.Get(0, 1), 0x74);
  EXPECT_EQ(matrix.Get(0, 2 * kUnits), 1);
}

}  // namespace
}  // namespace dravlen
