// The control-flow graph.
#include "export/graph.h"

#include <gtest/gtest.h>

#include "dravhost/database.h"
#include "fixtures.h"
#include "support/support.h"

namespace {

using wb::exporter::EdgeKind;

//   401000 test eax, eax / 401002 jz 401009 / 401004 inc eax / 401005 jmp 40100A
//   401007 two junk bytes / 401009 dec eax / 40100A retn
class BranchyCode : public ::testing::Test {
 protected:
  BranchyCode() : db_(0x401000, support::Hex("85 C0 74 05 40 EB 03 90 90 48 C3")) {
    db_.MakeCode(0x401000);
  }
  support::TestDatabase db_;
};

TEST_F(BranchyCode, SplitsBlocksAtBranchesAndTargets) {
  wb::exporter::FlowGraph graph = wb::exporter::BuildFlowGraph(0x401000);
  ASSERT_EQ(graph.blocks.size(), 4u);
  struct {
    ea_t start, end;
    size_t lines;
  } blocks[] = {{0x401000, 0x401004, 2},
                {0x401004, 0x401007, 2},
                {0x401009, 0x40100A, 1},
                {0x40100A, 0x40100B, 1}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(graph.blocks[i].start, blocks[i].start) << i;
    EXPECT_EQ(graph.blocks[i].end, blocks[i].end) << i;
    EXPECT_EQ(graph.blocks[i].lines.size(), blocks[i].lines) << i;
  }
  EXPECT_EQ(graph.blocks[0].lines[1], "00401002  jz      loc_401009");
  struct {
    size_t from, to;
    EdgeKind kind;
  } edges[] = {{0, 1, EdgeKind::FallThrough},
               {0, 2, EdgeKind::Taken},
               {1, 3, EdgeKind::Jump},
               {2, 3, EdgeKind::Flow}};
  ASSERT_EQ(graph.edges.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(graph.edges[i].from, edges[i].from) << i;
    EXPECT_EQ(graph.edges[i].to, edges[i].to) << i;
    EXPECT_EQ(graph.edges[i].kind, edges[i].kind) << i;
  }
  EXPECT_EQ(graph.entry, 0u);

  // From the middle: only what is reachable from there.
  graph = wb::exporter::BuildFlowGraph(0x401009);
  ASSERT_EQ(graph.blocks.size(), 2u);
  EXPECT_EQ(graph.edges.size(), 1u);
  EXPECT_TRUE(wb::exporter::BuildFlowGraph(0x401007).blocks.empty());  // not code
}

TEST_F(BranchyCode, FoldsHiddenInstructionsIntoOneLine) {
  for (ea_t ea = 0x401004; ea < 0x401007; ++ea) set_abits(ea, AFL_HIDDEN);
  wb::exporter::FlowGraph graph = wb::exporter::BuildFlowGraph(0x401000);
  ASSERT_EQ(graph.blocks.size(), 4u);
  EXPECT_EQ(graph.blocks[1].lines,
            std::vector<std::string>{"00401004  ; [00000003 BYTES: HIDDEN]"});
  EXPECT_EQ(graph.edges.size(), 4u);  // hiding changes the picture, not the flow
}

TEST_F(BranchyCode, WritesDotAndDrawsSvg) {
  wb::exporter::FlowGraph graph = wb::exporter::BuildFlowGraph(0x401000);
  std::string dot = wb::exporter::GraphToDot(graph, "401000");
  fixtures::ExpectGolden("graph.dot", dot);

  support::TempDir dir;
  std::string error;
  ASSERT_TRUE(wb::exporter::WriteGraph(dir.Path("g.dot"), 0x401000, &error)) << error;
  EXPECT_EQ(support::ReadFile(dir.Path("g.dot")), dot);
  EXPECT_FALSE(wb::exporter::WriteGraph(dir.Path("g.dot"), 0x401007, &error));
  EXPECT_NE(error.find("no instruction at 401007"), std::string::npos) << error;

  EXPECT_FALSE(
      wb::exporter::WriteGraph(dir.Path("g.svg"), 0x401000, &error, "/nonexistent/bin/dot"));
  EXPECT_NE(error.find("was not found"), std::string::npos) << error;
  EXPECT_FALSE(
      wb::exporter::WriteGraph(dir.Path("g.svg"), 0x401000, &error, "no-such-graphviz-program"));

  ASSERT_TRUE(wb::exporter::WriteGraph(dir.Path("g.svg"), 0x401000, &error, EXPORT_TEST_DOT))
      << error;
  std::string svg = support::ReadFile(dir.Path("g.svg"));
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("loc_401009"), std::string::npos);
  // dot's own complaints come back in the error.
  EXPECT_FALSE(wb::exporter::RenderSvg("digraph {", dir.Path("bad.svg"), &error, EXPORT_TEST_DOT));
  EXPECT_NE(error.find("failed to draw"), std::string::npos) << error;
}

// A call returns: the graph goes on after it, also after a call to its own
// next instruction, which the database keeps as the one reference between
// the two addresses.
//   401000 call 401005 / 401005 pop esi / 401006 call 401000 / 40100B retn
TEST(FlowGraph, FollowsTheFlowAfterACall) {
  support::TestDatabase db(0x401000, support::Hex("E8 00 00 00 00 5E E8 F5 FF FF FF C3"));
  db.MakeCode(0x401000);
  const wb::exporter::FlowGraph graph = wb::exporter::BuildFlowGraph(0x401000);
  ASSERT_EQ(graph.blocks.size(), 1u);
  EXPECT_EQ(graph.blocks[0].end, 0x40100Cu);
  ASSERT_EQ(graph.blocks[0].lines.size(), 4u);
  EXPECT_EQ(graph.blocks[0].lines[3], "0040100B  retn");
  EXPECT_TRUE(graph.edges.empty());  // calls are not followed into the callee
}

// 2100 conditional jumps to the next instruction: a block each, more than
// are drawn.
TEST(FlowGraph, StopsAtTheBlockLimitAndSaysSo) {
  std::vector<uint8_t> code;
  for (int i = 0; i < 2100; ++i) code.insert(code.end(), {0x74, 0x00});
  code.push_back(0xC3);
  support::TestDatabase db(0x401000, code);
  db.MakeCode(0x401000);
  bool truncated = false;
  wb::exporter::FlowGraph graph = wb::exporter::BuildFlowGraph(0x401000, &truncated);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(graph.blocks.size(), wb::exporter::kMaxGraphBlocks);
  for (const wb::exporter::FlowEdge& e : graph.edges) ASSERT_LT(e.to, graph.blocks.size());

  support::TempDir dir;
  std::string error;
  ASSERT_TRUE(wb::exporter::WriteGraph(dir.Path("g.dot"), 0x401000, &error)) << error;
  std::string dot = support::ReadFile(dir.Path("g.dot"));
  EXPECT_NE(dot.find("only the first 2000 blocks are drawn"), std::string::npos);
  EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
}

}  // namespace
