// The initial analysis on small programs that each show one shape: switch
// tables, a tail jump, padding, pointers to code, and what it must leave alone.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "dravhost/database.h"
#include "support/support.h"

namespace {

constexpr ea_t kBase = 0x401000;

flags_t Class(ea_t ea) {
  return get_flags_ex(ea, 0) & MS_CLS;
}
bool IsHead(ea_t ea) {
  return Class(ea) == FF_CODE;
}
bool HasCodeRef(ea_t from, ea_t to) {
  for (const dravhost::Xref& x : dravhost::XrefsFrom(from)) {
    if (x.to == to && x.kind == dravhost::XrefKind::JumpNear) return true;
  }
  return false;
}

struct SwitchCase {
  const char* name;
  const char* source;
  ea_t table;   // first entry, placed by the source
  ea_t base;    // added to every entry (the GOT of the PIC form)
  int entries;  // entries the bound allows
  ea_t jump;    // the indirect jump
  ea_t index;   // MSVC's byte index table, or 0
  int index_size;
};

// Each switch: entry -> cmp/ja -> indirect jump; the cases return. The table
// sits at kBase + 0x100, followed by bytes that must not become entries.
const SwitchCase kSwitches[] = {
    {"gcc_and_msvc_absolute_table",
     "start: mov eax, [esp+4]\n cmp eax, 3\n ja dflt\n jump: jmp [eax*4 + table]\n"
     "c0: mov eax, 10\n ret\n c1: mov eax, 11\n ret\n c2: mov eax, 12\n ret\n"
     "c3: mov eax, 13\n ret\n dflt: xor eax, eax\n ret\n"
     "times 0x100 - ($ - $$) db 0xCC\n"
     "table: dd c0, c1, c2, c3\n dd start\n",
     kBase + 0x100, 0, 4, kBase + 0x9, 0, 0},
    {"msvc_byte_index",
     "start: mov eax, [esp+4]\n cmp eax, 9\n ja dflt\n movzx eax, byte [eax + index]\n"
     "jump: jmp [eax*4 + table]\n"
     "c0: mov eax, 10\n ret\n c1: mov eax, 11\n ret\n c2: mov eax, 12\n ret\n"
     "dflt: xor eax, eax\n ret\n"
     "times 0x100 - ($ - $$) db 0xCC\n"
     "table: dd c0, c1, c2\n index: db 0, 1, 1, 2, 2, 2, 0, 1, 2, 2\n",
     kBase + 0x100, 0, 3, kBase + 0x10, kBase + 0x10C, 10},
    {"gcc_pic_got_relative",
     "start: push ebx\n call thunk\n here: add ebx, got - here\n mov eax, [esp+8]\n"
     "cmp eax, 2\n ja dflt\n mov edx, [ebx + eax*4 + (table - got)]\n add edx, ebx\n"
     "jump: jmp edx\n"
     "c0: mov eax, 10\n pop ebx\n ret\n c1: mov eax, 11\n pop ebx\n ret\n"
     "c2: mov eax, 12\n pop ebx\n ret\n dflt: xor eax, eax\n pop ebx\n ret\n"
     "thunk: mov ebx, [esp]\n ret\n"
     "times 0x100 - ($ - $$) db 0xCC\n"
     "table: dd c0 - got, c1 - got, c2 - got\n dd 0\n"
     "times 0x180 - ($ - $$) db 0\n got: dd 0\n",
     kBase + 0x100, kBase + 0x180, 3, kBase + 0x1B, 0, 0},
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << c.name;
}

class SwitchTable : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTable, CasesBecomeCodeAndTheTableData) {
  const SwitchCase& c = GetParam();
  support::TestDatabase db(kBase, support::Assemble(c.source, kBase));
  dravhost::AnalyseProgram({kBase});
  ASSERT_TRUE(IsHead(c.jump));
  for (int i = 0; i < c.entries; ++i) {
    const ea_t entry = c.table + 4 * i;
    const ea_t target = get_long(entry) + c.base;
    EXPECT_EQ(Class(entry), FF_DATA) << "entry " << i;
    EXPECT_TRUE(IsHead(target)) << "case " << i;
    EXPECT_TRUE(HasCodeRef(c.jump, target)) << "case " << i;
  }
  // The bound is exact: the word after the table is no entry.
  const ea_t after = c.table + 4 * c.entries;
  EXPECT_FALSE(Class(after) == FF_DATA && get_item_end(after) == after + 4 &&
               !(get_flags_ex(after, 0) & dravhost::kAlignFlag));
  for (int i = 0; i < c.index_size; ++i) EXPECT_EQ(Class(c.index + i), FF_DATA) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(Forms, SwitchTable, ::testing::ValuesIn(kSwitches),
                         [](const auto& info) { return std::string(info.param.name); });

// f ends in a jump to g, which nothing calls: g is a function of its own, and
// f ends at its jump, not at g.
TEST(InitialAnalysis, ATailJumpTargetIsAFunctionOfItsOwn) {
  support::TestDatabase db(kBase, support::Assemble("start: call f\n ret\n"
                                                    "f: push ebp\n mov ebp, esp\n pop ebp\n"
                                                    "jmp g\n f_end:\n"
                                                    "times 0x20 - ($ - $$) nop\n"
                                                    "g: mov eax, 1\n ret\n",
                                                    kBase));
  dravhost::AnalyseProgram({kBase});
  const ea_t f = kBase + 6, g = kBase + 0x20;
  ASSERT_TRUE(IsHead(g));
  auto of_f = dravhost::FunctionAt(f);
  auto of_g = dravhost::FunctionAt(g);
  ASSERT_TRUE(of_f && of_g);
  EXPECT_EQ(of_f->start, f);
  EXPECT_EQ(of_f->end, f + 6);  // push, mov, pop, jmp short
  EXPECT_EQ(of_g->start, g);
  EXPECT_EQ(dravhost::FunctionName(g), "sub_401020");
}

struct Padding {
  const char* name;
  const char* bytes;  // nasm data after a ret, up to kBase + 0x10
};

const Padding kPaddings[] = {
    {"nops", "times 15 nop"},
    {"lea_esi_forms",
     "db 0x8D, 0x76, 0x00, 0x8D, 0xB4, 0x26, 0, 0, 0, 0, 0x8D, 0x74, 0x26, 0, 0x90"},
    {"multi_byte_nop", "db 0x66, 0x0F, 0x1F, 0x44, 0, 0, 0x0F, 0x1F, 0x80, 0, 0, 0, 0, 0x66, 0x90"},
    {"int3_run", "times 15 int3"},
};

void PrintTo(const Padding& p, std::ostream* os) {
  *os << p.name;
}

class AlignmentPadding : public ::testing::TestWithParam<Padding> {};

// The padding after a return becomes one alignment item up to the boundary,
// and the function after it, which nothing calls, is found by its prologue.
TEST_P(AlignmentPadding, BecomesAlignmentAndTheNextFunctionIsFound) {
  support::TestDatabase db(
      kBase, support::Assemble(std::string("ret\n") + GetParam().bytes +
                                   "\n times 0x10 - ($ - $$) int3\n"
                                   "push ebp\n mov ebp, esp\n mov eax, [ebp+8]\n pop ebp\n ret\n",
                               kBase));
  dravhost::AnalyseProgram({kBase});
  EXPECT_EQ(get_flags_ex(kBase + 1, 0) & (MS_CLS | dravhost::kAlignFlag),
            FF_DATA | dravhost::kAlignFlag);
  EXPECT_EQ(get_item_end(kBase + 1), kBase + 0x10);
  ASSERT_TRUE(IsHead(kBase + 0x10));
  auto function = dravhost::FunctionAt(kBase + 0x10);
  ASSERT_TRUE(function);
  EXPECT_EQ(function->start, kBase + 0x10);
}

INSTANTIATE_TEST_SUITE_P(Forms, AlignmentPadding, ::testing::ValuesIn(kPaddings),
                         [](const auto& info) { return std::string(info.param.name); });

// Functions reached only through pointers: one in a data segment, one pushed
// as an immediate. Neither opens with a prologue. Bytes that an instruction
// reads as data stay unexplored though they look like a function.
TEST(InitialAnalysis, PointersToCodeAreFunctionsAndBytesReadAsDataStayData) {
  support::TestDatabase db(kBase,
                           support::Assemble("start: push pushed\n mov eax, [blob]\n ret\n"
                                             "times 0x10 - ($ - $$) int3\n"
                                             "stored: mov eax, 7\n ret\n"
                                             "times 0x20 - ($ - $$) int3\n"
                                             "pushed: mov eax, 8\n ret\n"
                                             "times 0x30 - ($ - $$) int3\n"
                                             "blob: push ebp\n mov ebp, esp\n pop ebp\n ret\n",
                                             kBase));
  const std::vector<uint8_t> data = {0x10, 0x10, 0x40, 0x00};  // dd stored
  ASSERT_TRUE(dravhost::AddSegment(0x403000, 4, ".data", data, /*executable=*/false));
  dravhost::AnalyseProgram({kBase});
  for (ea_t ea : {kBase + 0x10, kBase + 0x20}) {
    EXPECT_TRUE(IsHead(ea)) << std::hex << ea;
    auto function = dravhost::FunctionAt(ea);
    ASSERT_TRUE(function) << std::hex << ea;
    EXPECT_EQ(function->start, ea);
  }
  for (ea_t ea = kBase + 0x30; ea < kBase + 0x35; ++ea)
    EXPECT_EQ(Class(ea), FF_UNK) << std::hex << ea;
}

// An item that exists is never cut: descent from start would decode
// mov eax, 90909090h over the nop made at start + 1, and must not.
TEST(InitialAnalysis, AnExistingItemIsNeverOverwritten) {
  support::TestDatabase db(kBase, {0xB8, 0x90, 0x90, 0x90, 0x90, 0xC3});
  ASSERT_EQ(ua_code(kBase + 1), 1);
  dravhost::AnalyseProgram({kBase});
  EXPECT_FALSE(IsHead(kBase));
  EXPECT_TRUE(IsHead(kBase + 1));
  EXPECT_EQ(get_item_end(kBase + 1), kBase + 2);
}

}  // namespace
