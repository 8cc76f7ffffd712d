// Items, decoding and undefining.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "support/support.h"

namespace {

using support::Hex;
using support::TestDatabase;

constexpr ea_t kBase = 0x401000;

flags_t Class(ea_t ea) {
  return get_flags_ex(ea, 0) & MS_CLS;
}

TEST(ItemsTest, CodeHeadAndTails) {
  // mov eax, 1 / inc eax / then two unexplored bytes.
  TestDatabase db(kBase, Hex("B8 01 00 00 00 40 90 90"));
  EXPECT_EQ(ua_code(kBase), 5);
  EXPECT_EQ(cmd.ea, kBase);
  EXPECT_EQ(cmd.size, 5);
  EXPECT_EQ(ua_code(kBase + 5), 1);
  struct {
    ea_t ea;
    flags_t cls;
    ea_t head;
    ea_t end;
  } cases[] = {
      {kBase, FF_CODE, kBase, kBase + 5},        {kBase + 1, FF_TAIL, kBase, kBase + 5},
      {kBase + 4, FF_TAIL, kBase, kBase + 5},    {kBase + 5, FF_CODE, kBase + 5, kBase + 6},
      {kBase + 7, FF_UNK, kBase + 7, kBase + 8},  // unexplored: a one-byte item
      {0x300000, FF_UNK, BADADDR, 0x300001},      // outside every segment
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Class(c.ea), c.cls) << std::hex << c.ea;
    EXPECT_EQ(prev_not_tail(c.ea), c.head) << std::hex << c.ea;
    EXPECT_EQ(get_item_end(c.ea), c.end) << std::hex << c.ea;
  }
  // get_flags_ex's second argument does not change the answer.
  EXPECT_EQ(get_flags_ex(kBase + 1, 1), get_flags_ex(kBase + 1, 0));
}

TEST(ItemsTest, NothingDecodes) {
  TestDatabase db(kBase, Hex("FF FF B8 01 00"));  // FF /7 is invalid; mov runs out
  ASSERT_TRUE(dravhost::AddSegment(0x500000, 8, ".bss", Hex("B8 01")));
  struct {
    ea_t ea;
  } cases[] = {{kBase}, {kBase + 2}, {0x500000}, {0x500004}, {0x300000}};
  for (const auto& c : cases) {
    cmd.size = 99;
    EXPECT_EQ(ua_ana0(c.ea), 0) << std::hex << c.ea;
    EXPECT_EQ(cmd.size, 0);
    cmd.size = 99;
    EXPECT_EQ(ua_code(c.ea), 0) << std::hex << c.ea;
    EXPECT_EQ(cmd.size, 0);
    EXPECT_EQ(Class(c.ea), FF_UNK);
  }
}

TEST(ItemsTest, AnalyseOnlyDecodes) {
  TestDatabase db(kBase, Hex("E8 00 00 00 00"));
  EXPECT_EQ(ua_ana0(kBase), 5);
  EXPECT_EQ(cmd.size, 5);
  EXPECT_EQ(cmd.ea, kBase);
  EXPECT_NE(cmd.itype, 0);
  EXPECT_EQ(Class(kBase), FF_UNK);
  EXPECT_TRUE(dravhost::AllXrefs().empty());
}

TEST(ItemsTest, CodeOverOtherItemsUndefinesThem) {
  // At 401000 "B8 EB FE 90 90" is mov eax, 9090FEEBh; from 401001 it is jmp $.
  TestDatabase db(kBase, Hex("B8 EB FE 90 90 C3"));
  ASSERT_EQ(ua_code(kBase), 5);
  ASSERT_EQ(ua_code(kBase + 5), 1);
  ASSERT_EQ(ua_code(kBase + 1), 2);
  EXPECT_EQ(Class(kBase), FF_UNK);
  EXPECT_EQ(Class(kBase + 1), FF_CODE);
  EXPECT_EQ(Class(kBase + 2), FF_TAIL);
  EXPECT_EQ(Class(kBase + 3), FF_UNK);             // the rest of the old item
  EXPECT_EQ(Class(kBase + 5), FF_CODE);            // untouched
  EXPECT_EQ(get_first_cref_from(kBase), BADADDR);  // the old item's flow is gone
  EXPECT_EQ(get_first_cref_from(kBase + 1), kBase + 1);
}

TEST(ItemsTest, UndefineDropsTheItemAndItsReferences) {
  // jz 401007 / call 401010 / retn / eight unreached bytes / retn at 401010
  TestDatabase db(kBase, Hex("74 05 E8 09 00 00 00 C3 90 90 90 90 90 90 90 90 C3"));
  db.MakeCode(kBase);
  ASSERT_EQ(Class(kBase + 2), FF_CODE);
  ASSERT_EQ(get_first_cref_to(kBase + 0x10), kBase + 2);

  EXPECT_TRUE(do_unknown(kBase + 4, 1));  // a tail: the whole item goes
  for (ea_t ea = kBase + 2; ea < kBase + 7; ++ea) EXPECT_EQ(Class(ea), FF_UNK);
  EXPECT_EQ(get_first_cref_from(kBase + 2), BADADDR);
  EXPECT_EQ(get_first_cref_to(kBase + 0x10), BADADDR);
  EXPECT_EQ(get_first_cref_to(kBase + 2), kBase);  // references to it stay
  EXPECT_FALSE(do_unknown(0x300000, 0));

  // A range undefines every item it meets, also those that start before it.
  db.MakeCode(kBase + 2);
  do_unknown_range(kBase + 1, 2, 1);  // tail of jz, head of call
  EXPECT_EQ(Class(kBase), FF_UNK);
  EXPECT_EQ(Class(kBase + 2), FF_UNK);
  EXPECT_EQ(Class(kBase + 6), FF_UNK);
  EXPECT_EQ(Class(kBase + 7), FF_CODE);
  do_unknown_range(kBase + 7, 0, 1);  // empty range: nothing
  EXPECT_EQ(Class(kBase + 7), FF_CODE);
  do_unknown_range(0, static_cast<size_t>(BADADDR), 1);  // the whole address space
  for (ea_t ea = kBase; ea < kBase + 0x11; ++ea) EXPECT_EQ(Class(ea), FF_UNK);
  EXPECT_TRUE(dravhost::AllXrefs().empty());
}

// The lengths agree with the binutils' disassembler on a mixed sample.
TEST(ItemsTest, BoundariesAgreeWithObjdump) {
  const char* source = R"(
    push ebp
    mov ebp, esp
    sub esp, 0x40
    mov eax, [ebp+8]
    mov dword [ebp-4], 0x12345678
    lea ecx, [eax+ecx*4+0x100]
    movzx edx, byte [esi]
    mov ax, 0x1234
    xchg ax, ax
    lock cmpxchg [edi], ecx
    rep movsd
    imul eax, [ebx+0x10], 0x20
    fld qword [eax]
    fstp dword [esp]
    movaps xmm0, [eax]
    pxor xmm1, xmm1
    cpuid
    shl eax, 3
    test byte [ebx+0x1000], 0x80
    mov fs:[0], esp
    jz near .out
    jnz .out
    loop .out
    jecxz .out
    call .out
    call [eax+4]
    jmp dword [0x401000]
.out:
    int3
    int 0x80
    enter 0x10, 0
    leave
    ret 8
  )";
  auto bytes = support::Assemble(source, 0);
  ASSERT_FALSE(bytes.empty());
  support::TempDir dir;
  std::string bin = dir.Path("sample.bin");
  support::WriteFile(bin, std::string(bytes.begin(), bytes.end()));
  std::string command =
      std::string(KERNEL_TEST_OBJDUMP) + " -D -b binary -mi386 --insn-width=16 '" + bin + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0);

  std::set<ea_t> expected;
  std::regex line(R"(^\s*([0-9a-f]+):\t)");
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string text = output.substr(pos, end - pos);
    std::smatch m;
    if (std::regex_search(text, m, line)) expected.insert(std::stoul(m[1], nullptr, 16) + kBase);
    pos = end + 1;
  }
  ASSERT_GT(expected.size(), 20u);

  TestDatabase db(kBase, bytes);
  std::set<ea_t> found;
  for (ea_t ea = kBase; ea < kBase + bytes.size();) {
    found.insert(ea);
    int length = ua_ana0(ea);
    ASSERT_GT(length, 0) << std::hex << ea;
    ea += length;
  }
  EXPECT_EQ(found, expected);
}

}  // namespace
