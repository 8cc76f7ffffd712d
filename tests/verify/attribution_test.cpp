// Which pattern made which bytes: the "found" message follows the match's
// writes.
#include "verify/attribution.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// The recorder wraps the database's RecordingUi. It collects each byte write that changes a value
// until a "Pattern NAME found at ADDR" message, which closes one hit holding those writes.
TEST(PatternRecorder, BytesGoToTheMatchWhoseMessageFollowsThem) {
  support::TestDatabase db(0x1000, std::vector<uint8_t>(16, 0x90));
  wb::verify::PatternRecorder recorder(&db.ui());
  dravhost::SetUserInterface(&recorder);
  put_byte(0x1001, 0xEB);
  // Writing 0x90 over 0x90 changes nothing, so 0x1002 is absent from hit 0's written list.
  put_byte(0x1002, 0x90);  // the same value: no change
  recorder.Message("Pattern jump chain found at 1000\n");
  recorder.Message("Pattern nothing-written found at 1004\n");
  // A message not of the "Pattern ... found at" form makes no hit, so the writes after it still go
  // to dead-store.
  recorder.Message("Parsing configuration file\n");
  put_byte(0x1009, 0x00);
  put_byte(0x1008, 0x00);
  recorder.Message("Pattern dead-store found at 1008\n");
  put_byte(0x100F, 0xCC);
  // The database's own UI is put back before the hits are taken.
  dravhost::SetUserInterface(&db.ui());

  const wb::store::HitList hits = recorder.TakeHits();
  const auto written = [&](size_t i) {
    return std::vector<ea_t>(hits[i].written.begin(), hits[i].written.end());
  };
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].pattern, "jump chain");
  EXPECT_EQ(hits[0].address, 0x1000u);
  EXPECT_EQ(written(0), std::vector<ea_t>{0x1001});
  EXPECT_EQ(hits[1].pattern, "nothing-written");
  EXPECT_TRUE(hits[1].written.empty());
  // The written addresses come out ascending, 0x1008 before 0x1009, although they were written in
  // the other order.
  EXPECT_EQ(written(2), (std::vector<ea_t>{0x1008, 0x1009}));
  EXPECT_EQ(hits[3].pattern, "");  // written after the last message
  EXPECT_EQ(written(3), std::vector<ea_t>{0x100F});
  // Messages still reach the user interface.
  EXPECT_NE(db.ui().Output().find("Pattern dead-store found at 1008\n"), std::string::npos);

  wb::store::RunRecord run;
  run.hits = hits;
  std::vector<wb::verify::Patch> patches = {{0x1001, {0x90}, {0xEB}, ""},
                                            {0x1008, {0x90, 0x90}, {0, 0}, ""},
                                            {0x100A, {0x90}, {0x91}, ""}};
  // The patch at 0x100A overlaps no recorded write, so its pattern stays empty.
  wb::verify::AttributePatches({run}, &patches);
  EXPECT_EQ(patches[0].pattern, "jump chain");
  EXPECT_EQ(patches[1].pattern, "dead-store");
  EXPECT_EQ(patches[2].pattern, "");
}

}  // namespace
