// The host-style listing.
#include "export/listing.h"

#include <gtest/gtest.h>

#include "dravhost/database.h"
#include "fixtures.h"
#include "support/support.h"

namespace {

// A program with a branch, a call, a name, both kinds of comments, hidden
// junk, data, and a segment of bytes without values.
class ListedProgram : public ::testing::Test {
 protected:
  // The fixture assembles the program at 0x401000, analyses it from there, adds a 0x20-byte .bss
  // segment whose bytes have no values, names the entry, and sets comments and hidden bits, so
  // every test starts from the same listed state.
  ListedProgram()
      : db_(0x401000, support::Assemble("start: test eax, eax\n jz .dec\n inc eax\n jmp .ret\n"
                                        ".dec: dec eax\n.ret: call helper\n ret\n"
                                        "helper: mov eax, [value]\n ret\n"
                                        "junk: db 0xEB, 0x01, 0xE8\nvalue: dd 5\n",
                                        0x401000)) {
    db_.MakeCode(0x401000);
    dravhost::AddSegment(0x402000, 0x20, ".bss", {}, false);
    dravhost::SetName(0x401000, "start");
    set_cmt(0x401002, "branch on zero", false);
    // The call target at 0x40100E gets both a repeatable and a regular comment, so the listing
    // shows both kinds on one line.
    set_cmt(0x40100E, "returns value", true);
    set_cmt(0x40100E, "loads it", false);
    // Only the three junk bytes 0x401014 to 0x401016 are hidden; value at 0x401017 stays visible.
    for (ea_t ea = 0x401014; ea < 0x401017; ++ea) set_abits(ea, AFL_HIDDEN);
  }
  support::TestDatabase db_;
};

TEST_F(ListedProgram, MatchesTheGoldenListing) {
  fixtures::ExpectGolden("listing.txt", wb::exporter::RenderListing());
}

TEST_F(ListedProgram, ListsOnlyTheRangeAndFoldsHiddenBytes) {
  // The end is exclusive: inc at 0x401004 and the two-byte jmp at 0x401005 are listed, the dec at
  // 0x401007 is not.
  std::string part = wb::exporter::RenderListing({0x401004, 0x401007});
  EXPECT_EQ(part,
            ".text:00401004 40                inc     eax\n"
            ".text:00401005 EB 01             jmp     loc_401008\n")
      << part;
  // This range covers the ret, the junk and value; the three hidden bytes fold into one line at
  // their first address, and their raw bytes never appear.
  std::string hidden = wb::exporter::RenderListing({0x401013, 0x40101B});
  EXPECT_NE(hidden.find(".text:00401014 ; [00000003 BYTES: HIDDEN]\n"), std::string::npos)
      << hidden;
  EXPECT_EQ(hidden.find("EB 01"), std::string::npos) << hidden;

  std::string error;
  support::TempDir dir;
  // The written file must hold exactly what RenderListing gives for the same range.
  ASSERT_TRUE(wb::exporter::WriteListing(dir.Path("l.lst"), {0x401004, 0x401007}, &error));
  EXPECT_EQ(support::ReadFile(dir.Path("l.lst")), part);
  // A folder that does not exist makes the write fail, with an error that says "cannot write".
  EXPECT_FALSE(wb::exporter::WriteListing(dir.Path("no/such/l.lst"), {}, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos);
}

TEST_F(ListedProgram, LabelsNameJumpAndCallTargets) {
  // A set name wins; a jump target gets loc_, a call target sub_, and an instruction nothing
  // branches to gets no label.
  EXPECT_EQ(wb::exporter::LabelOf(0x401000), "start");
  EXPECT_EQ(wb::exporter::LabelOf(0x401007), "loc_401007");
  EXPECT_EQ(wb::exporter::LabelOf(0x40100E), "sub_40100E");
  EXPECT_EQ(wb::exporter::LabelOf(0x401004), "");
}

}  // namespace
