// The patch list: runs of changed bytes, their runs of the module, revert,
// and the changes of one run.
#include "store/patches.h"

#include <gtest/gtest.h>

#include "dravhost/database.h"
#include "support/support.h"

namespace {

using support::Hex;
using wb::store::PatchRun;

// Each test gets a fresh database with two adjacent segments: .text at 0x1000 to 0x1009 holding 00
// to 09, and .two at 0x100A to 0x100D holding 0A to 0D. Patched bytes can therefore sit on both
// sides of a segment boundary.
class Patches : public ::testing::Test {
 protected:
  Patches() : db_(0x1000, Hex("00 01 02 03 04 05 06 07 08 09")) {
    // This runs after db_ has created the database, because members are built before the
    // constructor body.
    dravhost::AddSegment(0x100A, 4, ".two", Hex("0A 0B 0C 0D"));
  }
  support::TestDatabase db_;
};

TEST_F(Patches, GroupsChangedBytesIntoRunsWithinSegments) {
  EXPECT_TRUE(wb::store::ListPatches().empty());
  put_byte(0x1001, 0x90);
  put_byte(0x1002, 0x91);
  put_byte(0x1005, 0x05);  // the same value: no patch
  put_byte(0x1009, 0xEB);  // last byte of .text ...
  put_byte(0x100A, 0xEC);  // ... and first of .two: two runs
  std::vector<PatchRun> patches = wb::store::ListPatches();
  // The result is three runs. 0x1001 and 0x1002 are next to each other and merge. 0x1009 and
  // 0x100A are also next to each other, but they lie in different segments, so they stay apart.
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].start, 0x1001u);
  EXPECT_EQ(patches[0].old_bytes, Hex("01 02"));
  EXPECT_EQ(patches[0].new_bytes, Hex("90 91"));
  EXPECT_EQ(patches[1].start, 0x1009u);
  EXPECT_EQ(patches[2].start, 0x100Au);
  // A range clips the runs. From 0x1002 to 0x100A the first run shrinks to its byte at 0x1002 and
  // 0x1009 is kept. 0x100A is left out, so the end bound is excluded.
  EXPECT_EQ(wb::store::ListPatches(0x1002, 0x100A).size(), 2u);
  EXPECT_EQ(wb::store::ListPatches(0x1002, 0x100A)[0].start, 0x1002u);
}

TEST_F(Patches, RevertPutsOriginalBytesBackAndNothingElse) {
  put_byte(0x1001, 0x90);
  put_byte(0x1002, 0x91);
  put_byte(0x1003, 0x92);
  put_byte(0x100B, 0x93);
  set_abits(0x1002, AFL_HIDDEN);
  set_cmt(0x1002, "kept", false);

  // Reverting only 0x1002 splits the patched bytes at 0x1001 to 0x1003. The bytes on either side
  // keep 90 and 92.
  EXPECT_EQ(wb::store::RevertRange(0x1002, 0), 1u);  // a single address
  EXPECT_EQ(db_.Bytes(0x1001, 3), Hex("90 02 92"));
  // The result here is 2, for the bytes still patched at 0x1001 and 0x1003.
  EXPECT_EQ(wb::store::RevertRange(0x1000, 0x1004), 2u);
  EXPECT_EQ(db_.Bytes(0x1000, 4), Hex("00 01 02 03"));
  // Revert touches only byte values, so the hidden flag and the comment set on 0x1002 survive it.
  EXPECT_EQ(dravhost::GetAbits(0x1002) & AFL_HIDDEN, AFL_HIDDEN);
  EXPECT_EQ(dravhost::GetComment(0x1002, false), "kept");
  // Only 0x100B is still patched, because it lies outside the reverted range.
  EXPECT_EQ(wb::store::ListPatches().size(), 1u);
  EXPECT_EQ(wb::store::RevertAll(), 1u);
  EXPECT_TRUE(wb::store::ListPatches().empty());
  EXPECT_EQ(wb::store::RevertAll(), 0u);
}

TEST_F(Patches, RecordsWhatARunChangedAndNamesTheRunsOfEachPatch) {
  wb::store::Project project;
  // The snapshot holds the current bytes, so ChangesSince compares against them rather than
  // against the original bytes.
  wb::store::ByteSnapshot before = wb::store::TakeSnapshot();
  put_byte(0x1001, 0x90);
  put_byte(0x1002, 0x90);
  put_byte(0x100C, 0x90);
  std::vector<PatchRun> changes = wb::store::ChangesSince(before);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].old_bytes, Hex("01 02"));
  // AddRun returns the new run's id, counted from 1 within the project.
  EXPECT_EQ(wb::store::AddRun(&project, "t1", {"Mode=At range"}, wb::store::ChangedSince(before)),
            1);

  before = wb::store::TakeSnapshot();
  put_byte(0x1002, 0x91);  // the second run changes a byte the first one made
  put_byte(0x1007, 0x92);
  std::vector<PatchRun> second = wb::store::ChangesSince(before);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].old_bytes, Hex("90"));  // the value before this run, not the original
  EXPECT_EQ(wb::store::AddRun(&project, "t2", {}, wb::store::ChangedSince(before)), 2);

  std::vector<PatchRun> patches = wb::store::ListPatches(&project);
  ASSERT_EQ(patches.size(), 3u);
  // Given the project, each patch lists the runs that wrote its bytes. 0x1001 to 0x1002 came from
  // run 1, and run 2 wrote 0x1002 again, so this patch carries both ids in order.
  EXPECT_EQ(patches[0].run_ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(patches[1].run_ids, (std::vector<int64_t>{2}));
  EXPECT_EQ(patches[2].run_ids, (std::vector<int64_t>{1}));

  // Each line has the address as eight hex digits, the count ("byte" when it is one), old -> new,
  // and the runs. A legend of each run's label and settings follows.
  EXPECT_EQ(wb::store::DescribePatches(patches, &project),
            "00001001  2 bytes  01 02 -> 90 91   run 1, 2\n"
            "00001007  1 byte  07 -> 92   run 2\n"
            "0000100C  1 byte  0C -> 90   run 1\n"
            "run 1: t1: Mode=At range\n"
            "run 2: t2\n");
  EXPECT_EQ(wb::store::DescribePatches({}, &project), "No patches.\n");
}

}  // namespace
