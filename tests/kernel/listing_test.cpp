// Listing lines: host-style text, names of targets, data bytes, tags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "support/support.h"

namespace {

using support::Hex;
using support::TestDatabase;

// Each case loads its bytes here, so relative targets in the expected text count from kBase: "74
// 05" ends at 401002, and 401002+5 gives loc_401007.
constexpr ea_t kBase = 0x401000;

// Renders the line into a 1024-byte buffer and strips the tags in place, using the same buffer as
// source and target, returning plain text.
std::string Line(ea_t ea) {
  char buf[1024];
  generate_disasm_line(ea, buf, sizeof buf, 0);
  return tag_remove(buf, buf, sizeof buf);
}

struct Case {
  const char* bytes;
  const char* text;
};

// Every case gets its own database, so no earlier item or name shapes the text. Call targets take
// the sub_ prefix and jump targets loc_: "E8 4B 00 00 00" ends at 401005, and 401005+4Bh = 401050.
// Small immediates stay decimal, larger ones are hexadecimal with an h suffix and a leading 0
// before a letter digit, as in 0Ah and 0FFFFFFFFh.
TEST(ListingTest, InstructionsInHostStyle) {
  const Case cases[] = {
      {"85 C0", "test    eax, eax"},
      {"40", "inc     eax"},
      {"C3", "retn"},
      {"C2 04 00", "retn    4"},
      {"74 05", "jz      loc_401007"},
      {"77 05", "ja      loc_401007"},
      {"7D 05", "jge     loc_401007"},
      {"7F 05", "jg      loc_401007"},
      {"0F 97 C0", "seta    al"},
      {"0F 4D C1", "cmovge  eax, ecx"},
      {"EB FE", "jmp     loc_401000"},
      {"E9 04 00 00 00", "jmp     loc_401009"},
      {"E8 4B 00 00 00", "call    sub_401050"},
      {"E3 02", "jecxz   loc_401004"},
      {"E2 FE", "loop    loc_401000"},
      {"8B 45 08", "mov     eax, [ebp+8]"},
      {"8B 45 F8", "mov     eax, [ebp-8]"},
      {"C7 45 08 00 00 00 00", "mov     dword ptr [ebp+8], 0"},
      {"8B 44 88 10", "mov     eax, [eax+ecx*4+10h]"},
      {"83 C0 10", "add     eax, 10h"},
      {"83 C8 FF", "or      eax, 0FFFFFFFFh"},
      {"B8 05 00 00 00", "mov     eax, 5"},
      {"B8 0A 00 00 00", "mov     eax, 0Ah"},
      {"A1 00 10 40 00", "mov     eax, [401000h]"},
      {"FF 25 00 10 40 00", "jmp     dword ptr [401000h]"},
      {"FF D0", "call    eax"},
      {"F3 A5", "rep movsd"},
      {"8B 04 08", "mov     eax, [eax+ecx]"},
      {"6A FF", "push    0FFFFFFFFh"},
      {"B0 FF", "mov     al, 0FFh"},
      {"CD 80", "int     80h"},
      {"90", "nop"},
      {"64 89 25 00 00 00 00", "mov     fs:[0], esp"},
      {"66 B8 34 12", "mov     ax, 1234h"},
      {"0F B6 06", "movzx   eax, byte ptr [esi]"},
      {"68 00 10 40 00", "push    401000h"},
  };
  for (const Case& c : cases) {
    TestDatabase db(kBase, Hex(c.bytes));
    ASSERT_GT(ua_code(kBase), 0) << c.bytes;
    EXPECT_EQ(Line(kBase), c.text) << c.bytes;
  }
}

TEST(ListingTest, TargetsShowNamesEvenBeforeTheyAreCode) {
  // jz over unexplored bytes to a named target.
  TestDatabase db(kBase, Hex("74 02 90 90 C3"));
  // The name is set before decoding, and the jump at 401000 lands on 401002+2 = 401004.
  dravhost::SetName(kBase + 4, "exit_path");
  ua_code(kBase);  // no autoWait: the target stays unexplored
  EXPECT_EQ(get_flags_ex(kBase + 4, 0) & MS_CLS, FF_UNK);
  EXPECT_EQ(Line(kBase), "jz      exit_path");
}

// A memory operand without a base register whose address has a name shows
// the name after its segment; the size only where no register implies it.
TEST(ListingTest, NamedMemoryOperandsShowTheirNames) {
  // Cases that load eax or ecx get no size, since the register implies it; the immediate store "C7
  // 05" has none, so it shows "dword ptr".
  const Case cases[] = {
      {"FF 15 00 11 40 00", "call    ds:CreateFileA"},
      {"FF 25 00 11 40 00", "jmp     ds:CreateFileA"},
      {"FF 24 85 00 11 40 00", "jmp     ds:CreateFileA[eax*4]"},
      {"A1 00 11 40 00", "mov     eax, ds:CreateFileA"},
      {"89 0D 00 11 40 00", "mov     ds:CreateFileA, ecx"},
      {"C7 05 00 11 40 00 00 00 00 00", "mov     dword ptr ds:CreateFileA, 0"},
      {"8B 04 8D 00 11 40 00", "mov     eax, ds:CreateFileA[ecx*4]"},
      // Not the named address, a base register, another segment: numbers.
      {"A1 04 11 40 00", "mov     eax, [401104h]"},
      {"8B 83 00 11 40 00", "mov     eax, [ebx+401100h]"},
      {"64 A1 00 11 40 00", "mov     eax, fs:[401100h]"},
  };
  for (const Case& c : cases) {
    TestDatabase db(kBase, Hex(c.bytes));
    // The named address sits in its own segment inside each fresh database, 100h past the code.
    dravhost::AddSegment(0x401100, 8, ".idata", Hex("00 00 00 00 00 00 00 00"), false);
    ASSERT_TRUE(dravhost::SetName(0x401100, "CreateFileA"));
    ASSERT_GT(ua_code(kBase), 0) << c.bytes;
    EXPECT_EQ(Line(kBase), c.text) << c.bytes;
  }
}

TEST(ListingTest, DataAndUnexploredBytes) {
  TestDatabase db(kBase, Hex("90 0C"));
  // A segment with no bytes stands for uninitialised data.
  dravhost::AddSegment(0x500000, 4, ".bss", {});
  EXPECT_EQ(Line(kBase), "db 90h");  // unexplored, though it would decode
  EXPECT_EQ(Line(kBase + 1), "db 0Ch");
  char buf[64];
  // Inside the empty segment the call returns false but still writes "db ?". Outside every segment
  // it also returns false.
  EXPECT_FALSE(generate_disasm_line(0x500000, buf, sizeof buf, 0));
  EXPECT_STREQ(tag_remove(buf, buf, sizeof buf), "db ?");
  EXPECT_FALSE(generate_disasm_line(0x600000, buf, sizeof buf, 0));
}

TEST(ListingTest, LineCarriesTagsThatTagRemoveStrips) {
  TestDatabase db(kBase, Hex("85 C0"));
  ua_code(kBase);
  char buf[1024];
  ASSERT_TRUE(generate_disasm_line(kBase, buf, sizeof buf, 0));
  std::string tagged = buf;
  // Both 0x01 and 0x02 tag bytes appear in a generated line.
  EXPECT_NE(tagged.find('\x01'), std::string::npos);
  EXPECT_NE(tagged.find('\x02'), std::string::npos);
  char out[1024];
  EXPECT_STREQ(tag_remove(buf, out, sizeof out), "test    eax, eax");
  // Stripping into a separate buffer leaves the tagged source unchanged.
  EXPECT_STREQ(buf, tagged.c_str());  // a separate target leaves the source alone
}

// A tag byte is dropped together with the byte after it, so "\x01\x05mov\x02\x05 eax" becomes "mov
// eax". A size of 4 keeps three characters and the zero, size 1 keeps only the zero, and a final
// tag byte with nothing after it is dropped.
TEST(ListingTest, TagRemoveBounds) {
  struct {
    const char* in;
    int size;
    const char* out;
  } cases[] = {
      {"\x01\x05mov\x02\x05 eax", 64, "mov eax"},
      {"\x01\x05mov\x02\x05 eax", 4, "mov"},  // cut, still terminated
      {"plain", 1, ""},
      {"dangling\x01", 64, "dangling"},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::string src = c.in;
    EXPECT_STREQ(tag_remove(src.c_str(), buf, c.size), c.out) << c.in;
  }
}

TEST(ListingTest, LineIsCutToTheBuffer) {
  TestDatabase db(kBase, Hex("85 C0"));
  ua_code(kBase);
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // Size 5 of an 8-byte array: at most four bytes of the tagged line plus the zero at index 4, and
  // byte 5 stays untouched.
  generate_disasm_line(kBase, buf, 5, 0);
  EXPECT_EQ(buf[4], '\0');
  EXPECT_EQ(buf[5], 'x');
}

}  // namespace
