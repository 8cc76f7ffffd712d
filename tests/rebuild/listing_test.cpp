// The listing: golden files of the worked example, the shapes of blocks, and
// what a failed rebuild leaves in the file.
//
// Golden files live in tests/rebuild/golden. With DRAVLEN_REBASE=1 in the
// environment the test rewrites them from what the rebuild produced and prints
// the change as a unified diff; otherwise a mismatch prints the same diff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "output/options.h"
#include "rebuild/graph.h"
#include "rebuild/listing.h"
#include "support/support.h"

namespace dravlen {
namespace {

constexpr ea_t kBase = 0x401000;

// test eax, eax / jz 401009 / inc eax / jmp 40100A / two unreachable bytes /
// dec eax / retn.
const char* const kExample = "85 C0 74 05 40 EB 03 CC CC 48 C3";

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Switches;
    Switches = 0;
  }
  void TearDown() override {
    Switches = saved_;
    ClearRebuildMaps();
  }

  // Rebuilds from kBase into a file that holds prefix; returns what the
  // rebuild appended, failing when it touched the prefix.
  std::string Rebuild(support::TestDatabase& db, ea_t start = kBase, bool expect = true,
                      const std::string& prefix = "") {
    (void)db;
    std::string path = dir_.Path("out.txt");
    support::WriteFile(path, prefix);
    EXPECT_EQ(RebuildCode(start, path.c_str()), expect);
    std::string all = support::ReadFile(path);
    EXPECT_EQ(all.substr(0, prefix.size()), prefix);
    return all.size() >= prefix.size() ? all.substr(prefix.size()) : "";
  }

  support::TempDir dir_;

 private:
  uint16_t saved_ = 0;
};

// The host's text for the instruction at ea, as the listing writes it.
std::string Text(ea_t ea) {
  char buf[1024] = {};
  generate_disasm_line(ea, buf, sizeof buf, 0);
  tag_remove(buf, buf, sizeof buf);
  return buf;
}

TEST_F(Listing, WorkedExampleMatchesTheGoldenFiles) {
  // The file already holds text: the listing follows its last byte.
  const std::string earlier = "an earlier listing\nwithout its last line feed";
  for (bool debug : {false, true}) {
    Switches = debug ? (DebugMode | WriteLog) : WriteLog;
    support::TestDatabase db(kBase, support::Hex(kExample));
    support::TempDir cwd;  // WriteLog puts dravlen.log in the current folder
    std::string listing;
    {
      support::ChangeDir in_cwd(cwd.Path());
      listing = Rebuild(db, kBase, true, earlier);
    }
    support::ExpectGolden(DRAVLEN_REBUILD_GOLDEN_DIR, debug ? "example_debug.txt" : "example.txt",
                          listing);
    EXPECT_EQ(db.ui().Output(), "");
  }
}

TEST_F(Listing, RebuildsAppendOneAfterAnother) {
  support::TestDatabase db(kBase, support::Hex(kExample));
  std::string path = dir_.Path("twice.txt");
  ASSERT_TRUE(RebuildCode(kBase, path.c_str()));
  std::string once = support::ReadFile(path);
  ASSERT_TRUE(RebuildCode(kBase, path.c_str()));
  EXPECT_EQ(support::ReadFile(path), once + once);
}

struct BlockCase {
  const char* name;
  const char* source;
  // The expected listing; "@X" stands for a tab and the host's text of the
  // instruction at kBase + X (hexadecimal digit), the rest is literal.
  const char* listing;
};

std::string Expand(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '@') {
      out += "\t" + Text(kBase + std::stoul(pattern.substr(i + 1, 1), nullptr, 16));
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

TEST_F(Listing, WritesBlocksWithLabelsAndRebuiltJumps) {
  const std::vector<BlockCase> cases = {
      // One node and no edge: count stays 0 and nothing is written.
      {"start at a return", "ret", ""},
      // The looping node ends up last with a plain edge to no node in the
      // order, so the reordering drops it; the jz still names it.
      {"node dropped by the reordering", "test eax, eax\njz n\nret\nn: inc eax\njz n\njmp short n",
       "loc_401000:\nloc_401000:\n@0\n\tjz     loc_401005\n@4\n"},
      // A loop that never ends the flow: the reordering gives up and the
      // order stays as the visit left it. The label of node 0 comes from the
      // jump that last reached it.
      {"loop without an exit", "a: inc eax\ndec eax\njmp short a",
       "loc_401002:\nloc_401000:\n@0\n@1\n"},
      // Conditional jump lines in the order of the target nodes' indices
      // (the loop head is node 0, the jz target node 2), then no jump line as
      // the plain successor follows; the return after it gets a label as
      // nothing above reaches it plainly.
      {"two conditional edges", "n0: inc eax\ndec eax\njz t1\njnz n0\nret\nt1: ret",
       "loc_401000:\nloc_401000:\n@0\n@1\n\tjnz    loc_401000\n\tjz     loc_401007\n@6\n"
       "loc_401007:\nloc_401007:\n@7\n"},
      // The loop node Y is last after the visit and moves before node 0,
      // whose jump line then names Y: the first block gets its labels.
      {"first block after node 0 moved down",
       "n0: inc eax\njz y\njc x\njmp short y\ny: dec eax\njmp short n0\nx: inc ecx\nret",
       "loc_401005:\nloc_401007:\n@7\n@0\n\tjb     loc_40100A\n\tjmp     loc_401007\n"
       "loc_40100A:\nloc_40100A:\n@A\n@B\n"},
      {"jecxz", "inc eax\njecxz t\ndec eax\nret\nt: ret",
       "loc_401000:\nloc_401000:\n@0\n\tjecxz  loc_401005\n@3\n@4\nloc_401005:\nloc_401005:\n@5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRebuildMaps();
    support::TestDatabase db(kBase, support::Assemble(c.source, kBase));
    std::string listing = Rebuild(db);  // first: the walk makes the code Expand reads
    EXPECT_EQ(listing, Expand(c.listing));
  }
}

// A node may be moved more than once before the order ends on a node that
// ends the flow; the reordering follows it to that end. Here the visit gives
// 0 1 2 3 and five moves lead to 2 3 1 0: more moves than there are nodes.
TEST_F(Listing, ReorderingThatEndsAfterMoreMovesThanNodes) {
  Switches = DebugMode;
  // jmp short c / a: xor eax, eax / xor eax, eax / c: jz e / xor eax, eax /
  // jz a / e: xor eax, eax, and then nothing.
  support::TestDatabase db(kBase, support::Hex("EB 04 31 C0 31 C0 74 04 31 C0 74 F6 31 C0"));
  std::string listing = Rebuild(db);
  EXPECT_NE(listing.find("; Output order:\n; 0 1 2 3 \n"), std::string::npos) << listing;
  std::string order;
  for (size_t at = listing.find("\t;0x"); at != std::string::npos;
       at = listing.find("\t;0x", at + 1))
    order += listing.substr(listing.find('(', at) + 1, 1);
  EXPECT_EQ(order, "2310") << listing;
}

TEST_F(Listing, DebugSectionsOfAnEmptyGraph) {
  Switches = DebugMode;
  support::TestDatabase db(kBase, support::Hex("C3"));
  EXPECT_EQ(Rebuild(db), "; Builded graph\n; Output order:\n; \n");
}

TEST_F(Listing, NotesAlignAt48AndFollowLongTextsDirectly) {
  Switches = DebugMode;
  support::TestDatabase db(kBase, support::Assemble("inc eax\n"
                                                    "mov dword [eax+ecx*4+0x12345678], 0x12345678\n"
                                                    "ret",
                                                    kBase));
  std::string listing = Rebuild(db);
  std::string short_text = Text(kBase), long_text = Text(kBase + 1);
  ASSERT_LT(short_text.size(), 48u);
  ASSERT_GE(long_text.size(), 48u) << "the fixture needs an instruction text of 48 or more";
  std::string expected = "\t" + short_text + std::string(48 - short_text.size(), ' ') +
                         "\t;0x401000 (0)\n" + "\t" + long_text + "\t;0x401001 (1)\n";
  EXPECT_NE(listing.find(expected), std::string::npos) << listing;
}

// Every failure leaves the file holding exactly what it held before.
TEST_F(Listing, FailuresLeaveTheFileAsItWas) {
  const std::string before = "kept\n";
  {
    SCOPED_TRACE("walk fails on a jump to itself");
    support::TestDatabase db(kBase, support::Hex("40 EB FE"));
    EXPECT_EQ(Rebuild(db, kBase, false, before), "");
    EXPECT_EQ(db.ui().Warnings(), std::vector<std::string>{"SkipJump failed!"});
  }
  for (long polls : {0L, 1L, 2L}) {
    // Cancel at the first and second step of the walk, and after the walk.
    SCOPED_TRACE("cancel after " + std::to_string(polls) + " polls");
    support::TestDatabase db(kBase, support::Hex("40 C3"));
    db.ui().cancel_after_polls = polls;
    EXPECT_EQ(Rebuild(db, kBase, false, before), "");
    EXPECT_EQ(db.ui().events.back().kind, support::RecordingUi::Kind::WaitHidden);
  }
  {
    SCOPED_TRACE("file locked by another writer");
    support::TestDatabase db(kBase, support::Hex(kExample));
    std::string path = dir_.Path("locked.txt");
    support::WriteFile(path, before);
    int holder = open(path.c_str(), O_WRONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(RebuildCode(kBase, path.c_str()));
    close(holder);
    EXPECT_EQ(support::ReadFile(path), before);
  }
  {
    SCOPED_TRACE("write fails part way");
    support::TestDatabase db(kBase, support::Hex(kExample));
    std::string path = dir_.Path("full.txt");
    support::WriteFile(path, before);
    // A file size limit a few bytes past the current end stands in for a
    // full disk: the first write is cut short, the next one fails.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = before.size() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool result = RebuildCode(kBase, path.c_str());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(result);
    EXPECT_EQ(support::ReadFile(path), before);
  }
}

TEST_F(Listing, UnopenableFilesFailWithoutCreatingAnything) {
  support::TestDatabase db(kBase, support::Hex(kExample));
  std::string missing = dir_.Path("no-such-folder/out.txt");
  EXPECT_FALSE(RebuildCode(kBase, missing.c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("no-such-folder")));
  EXPECT_FALSE(RebuildCode(kBase, ""));
  EXPECT_FALSE(RebuildCode(kBase, dir_.Path().c_str()));  // a folder
}

}  // namespace
}  // namespace dravlen
