// Segments, bytes, flags, names, comments, analysis bits, strings.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "support/support.h"

namespace {

using support::Hex;
using support::TestDatabase;

constexpr ea_t kBase = 0x401000;

TEST(DatabaseTest, SegmentsRejectOverlapAndWrap) {
  TestDatabase db(kBase, Hex("00 11 22 33"));
  struct {
    ea_t start;
    uint32_t size;
    bool ok;
  } cases[] = {
      {kBase + 3, 4, false},      // overlaps the end
      {kBase - 2, 4, false},      // overlaps the start
      {kBase - 4, 4, true},       // touches the start
      {kBase + 4, 4, true},       // touches the end
      {0xFFFFFFF0, 0x20, false},  // wraps
      {0x10, 0, false},           // empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dravhost::AddSegment(c.start, c.size, "s", {}), c.ok) << std::hex << c.start;
  }
  EXPECT_FALSE(dravhost::AddSegment(0x100, 2, "long", Hex("01 02 03")));
  // Kept in address order whatever the order they were added in.
  const auto& segs = dravhost::Segments();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].start, kBase - 4);
  EXPECT_EQ(segs[1].start, kBase);
  EXPECT_EQ(segs[2].start, kBase + 4);
  EXPECT_EQ(dravhost::SegmentAt(kBase + 5)->start, kBase + 4);
  EXPECT_EQ(dravhost::SegmentAt(kBase - 5), nullptr);
  EXPECT_EQ(dravhost::SegmentAt(kBase + 8), nullptr);
}

// A segment read back whole keeps its arrays as they are, and is refused
// where a segment made from bytes would be, or with arrays of another
// length.
TEST(DatabaseTest, AWholeSegmentIsTakenWithItsArrays) {
  TestDatabase db(kBase, Hex("00 11 22 33"));
  const auto whole = [](ea_t start, uint32_t size, uint32_t arrays) {
    dravhost::Segment s;
    s.start = start;
    s.end = start + size;
    s.name = "w";
    s.bytes.assign(arrays, 0xFF);
    s.original = s.bytes;
    s.flags = dravhost::FlagArray(arrays, 0);
    s.abits.assign(arrays, 0);
    if (arrays > 0) {
      s.bytes.set(0, 0x5A);
      s.original.set(0, 0x01);
      s.flags.bits.set(0, dravhost::FlagArray::Pack(FF_IVL));
      s.abits.set(0, AFL_HIDDEN);
    }
    s.segment_class = dravhost::SegmentClass::Data;
    s.executable = false;
    return s;
  };
  struct {
    const char* what;
    dravhost::Segment segment;
    bool ok;
  } cases[] = {
      {"overlaps the end", whole(kBase + 3, 4, 4), false},
      {"overlaps the start", whole(kBase - 2, 4, 4), false},
      {"arrays too short", whole(kBase + 8, 4, 3), false},
      {"wraps", whole(0xFFFFFFF0, 0x20, 0x20), false},
      {"empty", whole(0x10, 0, 0), false},
      {"reaches the top", whole(0xFFFFFFF0, 0x0F, 0x0F), true},
      {"touches the end", whole(kBase + 4, 4, 4), true},
  };
  for (auto& c : cases) EXPECT_EQ(dravhost::AddSegment(std::move(c.segment)), c.ok) << c.what;
  ASSERT_EQ(dravhost::Segments().size(), 3u);
  EXPECT_EQ(get_byte(kBase + 4), 0x5A);
  EXPECT_EQ(dravhost::GetAbits(kBase + 4), uint32_t{AFL_HIDDEN});
  EXPECT_EQ(get_byte(kBase + 5), 0xFF);
  EXPECT_EQ(dravhost::SegmentAt(kBase + 4)->segment_class, dravhost::SegmentClass::Data);
  EXPECT_EQ(dravhost::SegmentAt(kBase + 4)->original.get(0), 0x01);
  EXPECT_EQ(dravhost::SegmentAt(0xFFFFFFF0)->end, 0xFFFFFFFFu);
}

TEST(DatabaseTest, BytesReadAndWriteLittleEndian) {
  TestDatabase db(kBase, Hex("78 56 34 12"));
  ASSERT_TRUE(dravhost::AddSegment(0x500000, 8, ".bss", Hex("AA")));
  EXPECT_EQ(get_byte(kBase), 0x78);
  EXPECT_EQ(get_word(kBase), 0x5678);
  EXPECT_EQ(get_long(kBase), 0x12345678u);
  // Without a value, or outside every segment, a byte reads as 0xFF.
  EXPECT_EQ(get_byte(0x500001), 0xFF);
  EXPECT_EQ(get_byte(0x700000), 0xFF);
  EXPECT_EQ(get_long(kBase + 2), 0xFFFF1234u);  // runs off the segment's end
  EXPECT_EQ(get_flags_ex(0x500001, 0) & FF_IVL, 0u);

  put_long(0x500001, 0x1122334455667788ull);  // only the low 32 bits
  EXPECT_EQ(get_long(0x500001), 0x55667788u);
  EXPECT_EQ(get_byte(0x500005), 0xFF);
  EXPECT_NE(get_flags_ex(0x500001, 0) & FF_IVL, 0u);  // a write gives a value
  EXPECT_EQ(get_flags_ex(0x500001, 0) & MS_VAL, 0x88u);
  put_word(kBase, 0xABCDEF);
  EXPECT_EQ(get_long(kBase), 0x1234CDEFu);
  // The original values stay as loaded, for patch lists.
  EXPECT_EQ(dravhost::SegmentAt(kBase)->original[0], 0x78);

  // A bulk read across a segment's end, a gap and the next segment reads
  // each byte as get_byte does.
  for (ea_t from : {ea_t{kBase}, ea_t{kBase + 3}, ea_t{0x4FFFFE}, ea_t{0xFFFFFFFE}}) {
    SCOPED_TRACE(from);
    for (size_t size : {size_t{0}, size_t{1}, size_t{6}, size_t{0x100010}}) {
      std::vector<uint8_t> got(size + 1, 0x5A);
      EXPECT_EQ(get_many_bytes(from, got.data(), size), size);
      for (size_t k = 0; k < size; ++k)
        if (got[k] != get_byte(static_cast<ea_t>(from + k))) ADD_FAILURE() << "byte " << k;
      EXPECT_EQ(got[size], 0x5A);  // nothing written past size
    }
  }

  EXPECT_FALSE(put_byte(0x700000, 1));
  EXPECT_EQ(get_byte(0x700000), 0xFF);
  put_long(kBase + 2, 0xAABBCCDD);  // half inside: the inside half is written
  EXPECT_EQ(get_word(kBase + 2), 0xCCDD);
}

// Bytes moved into a segment stay in their own memory, a page at a time: a
// large input is held once. A write still copies its page first, so the
// originals and the other pages keep what was loaded.
TEST(DatabaseTest, MovedBytesStayInTheirMemoryUntilWritten) {
  using Pages = dravhost::PagedArray<uint8_t>;
  constexpr size_t kPage = Pages::kPageSize;
  TestDatabase db(kBase, Hex("90"));
  constexpr ea_t kStart = 0x800000;
  const size_t size = 3 * kPage + 100;  // and a short last page
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  std::fill_n(bytes.begin() + kPage, kPage, 0xCC);  // a page of one value
  const std::vector<uint8_t> loaded = bytes;
  const uint8_t* const memory = bytes.data();
  ASSERT_TRUE(dravhost::AddSegment(kStart, static_cast<uint32_t>(size + 0x20), ".text",
                                   std::move(bytes), dravhost::SegmentClass::Code));
  const dravhost::Segment& seg = *dravhost::SegmentAt(kStart);
  uint8_t scratch[8];
  EXPECT_EQ(seg.bytes.Span(0, 8, scratch), memory);
  EXPECT_EQ(seg.bytes.Span(2 * kPage + 3, 8, scratch), memory + 2 * kPage + 3);
  EXPECT_TRUE(seg.bytes.page_even(1));  // kept as its value, as a write keeps it

  const ea_t patched = kStart + static_cast<ea_t>(2 * kPage + 5);
  ASSERT_TRUE(put_byte(patched, 0x00));
  EXPECT_EQ(memory[2 * kPage + 5], loaded[2 * kPage + 5]);  // the originals still use it
  for (size_t i = 0; i < size; ++i) {
    const ea_t ea = kStart + static_cast<ea_t>(i);
    if (get_byte(ea) != (ea == patched ? 0x00 : loaded[i]) || seg.original.get(i) != loaded[i] ||
        !(get_flags_ex(ea, 0) & FF_IVL)) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }
  // Past the moved bytes the segment has no values.
  EXPECT_EQ(get_flags_ex(kStart + static_cast<ea_t>(size), 0) & FF_IVL, 0u);
  EXPECT_EQ(get_byte(kStart + static_cast<ea_t>(size)), 0xFF);
}

TEST(DatabaseTest, NamesCommentsAndHiddenBits) {
  TestDatabase db(kBase, Hex("90 90"));
  dravhost::SetName(kBase, "start");
  EXPECT_EQ(dravhost::GetName(kBase), "start");
  dravhost::SetName(kBase, "");
  EXPECT_EQ(dravhost::GetName(kBase), "");
  EXPECT_TRUE(dravhost::Names().empty());

  EXPECT_TRUE(set_cmt(kBase, "regular", false));
  EXPECT_TRUE(set_cmt(kBase, "repeatable", true));
  EXPECT_EQ(dravhost::GetComment(kBase, false), "regular");
  EXPECT_EQ(dravhost::GetComment(kBase, true), "repeatable");
  EXPECT_TRUE(set_cmt(kBase, "", false));  // an empty text deletes
  EXPECT_EQ(dravhost::GetComment(kBase, false), "");
  EXPECT_EQ(dravhost::Comments(false).size(), 0u);
  EXPECT_EQ(dravhost::Comments(true).size(), 1u);
  EXPECT_FALSE(set_cmt(0x900000, "nowhere", false));

  set_abits(kBase + 1, AFL_HIDDEN);
  EXPECT_EQ(dravhost::GetAbits(kBase + 1), AFL_HIDDEN);
  EXPECT_EQ(dravhost::GetAbits(kBase), 0u);
  clr_abits(kBase + 1, AFL_HIDDEN);
  EXPECT_EQ(dravhost::GetAbits(kBase + 1), 0u);
  set_abits(0x900000, AFL_HIDDEN);  // outside: ignored
  EXPECT_EQ(dravhost::GetAbits(0x900000), 0u);
}

TEST(DatabaseTest, NewDatabaseDropsEverything) {
  {
    TestDatabase db(kBase, Hex("EB FE"));
    dravhost::SetName(kBase, "loop");
    set_cmt(kBase, "x", false);
    ua_code(kBase);
    ASSERT_FALSE(dravhost::AllXrefs().empty());
  }
  dravhost::NewDatabase();
  EXPECT_TRUE(dravhost::Segments().empty());
  EXPECT_TRUE(dravhost::Names().empty());
  EXPECT_TRUE(dravhost::Comments(false).empty());
  EXPECT_TRUE(dravhost::AllXrefs().empty());
  EXPECT_EQ(get_byte(kBase), 0xFF);
}

TEST(StringsTest, IdadirFollowsTheInstallFolder) {
  dravhost::SetInstallDir("");
  EXPECT_STREQ(idadir(nullptr), ".");
  EXPECT_STREQ(idadir("plugins"), "./plugins");
  dravhost::SetInstallDir("/opt/dravlen");
  EXPECT_STREQ(idadir(nullptr), "/opt/dravlen");
  EXPECT_STREQ(idadir(""), "/opt/dravlen");
  EXPECT_STREQ(idadir("plugins"), "/opt/dravlen/plugins");
  dravhost::SetInstallDir("");
}

TEST(StringsTest, BoundedCopyAndAppendNeverOverrun) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_STREQ(qstrncpy(buf, "abcdefgh", 5), "abcd");
  EXPECT_EQ(buf[5], 'x');
  EXPECT_STREQ(qstrncat(buf, "XYZ", 7), "abcdXY");  // appends what fits
  EXPECT_EQ(buf[7], 'x');
  EXPECT_STREQ(qstrncat(buf, "more", 7), "abcdXY");  // full already
  qstrncpy(buf, "ignored", 0);                       // size 0 writes nothing
  EXPECT_STREQ(buf, "abcdXY");

  std::memset(buf, 'y', sizeof buf);  // not terminated within the size
  qstrncat(buf, "z", 4);
  EXPECT_EQ(buf[3], '\0');
  EXPECT_EQ(buf[4], 'y');

  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(qsnprintf(buf, 6, "%s-%X", "ab", 0x1234u), 5);
  EXPECT_STREQ(buf, "ab-12");
  EXPECT_EQ(buf[6], 'x');
  EXPECT_EQ(qsnprintf(buf, sizeof buf, "%d", 42), 2);
  EXPECT_STREQ(buf, "42");
}

}  // namespace
