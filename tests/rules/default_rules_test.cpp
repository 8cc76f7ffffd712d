// The shipped rule file on small programs: what it cleans, and the ordinary
// code it must leave alone, analysed or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cleaner.h"
#include "output/options.h"
#include "rules/loader.h"
#include "rules/rule_base.h"
#include "support/support.h"

namespace dravlen {
namespace {

constexpr ea_t kBase = 0x401000;

// The rule file, loaded once per test into the module's rule base, and the
// form's default switches (reanalyse, write the log).
class DefaultRules : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Switches;
    Switches = ReanalyseCode | WriteLog;
    ASSERT_TRUE(ParseRuleDocument(
        support::ReadFile(std::string(DRAVLEN_SOURCE_DIR) + "/plugins/dravlen.xml")));
    ASSERT_TRUE(LoadRules());
  }
  void TearDown() override {
    FreeRules();
    Switches = saved_;
  }

 private:
  uint16_t saved_ = 0;
};

struct Case {
  const char* name;
  const char* source;  // assembled at kBase
  bool analyse;        // made code from kBase first, as the analysis would
  const char* after;   // the bytes after cleaning the whole of it (nasm source)
};

TEST_F(DefaultRules, CleanOnlyWhatTheyCanProve) {
  support::TempDir dir;
  support::ChangeDir into(dir.Path());  // dravlen.log goes there
  const std::vector<Case> cases = {
      // The fault that made every rule anchor on the analysis: unexplored
      // compiler code with a byte before B8+r that decodes as one byte.
      {"dead store inside unexplored compiler code",
       "cmp [ebp-44h], ecx\njae x\nmov ecx, [ebp-44h]\nx: mov eax, 1\nmov eax, 2\nret", false,
       "cmp [ebp-44h], ecx\njae x\nmov ecx, [ebp-44h]\nx: mov eax, 1\nmov eax, 2\nret"},
      {"the same once analysed: only the real dead store goes",
       "cmp [ebp-44h], ecx\njae x\nmov ecx, [ebp-44h]\nx: mov eax, 1\nmov eax, 2\nret", true,
       "cmp [ebp-44h], ecx\njae x\nmov ecx, [ebp-44h]\nx: times 5 nop\nmov eax, 2\nret"},
      {"a mov r, imm overwritten by a read of itself is no dead store",
       "mov eax, 401000h\nmov eax, [eax]\nret", true, "mov eax, 401000h\nmov eax, [eax]\nret"},
      {"opposite near jumps and their junk", "jz near t\njnz near t\ndb 0xE8\nt: ret", true,
       "times 13 nop\nret"},
      {"a taken jump after stc inside pushfd/popfd",
       "inc eax\npushfd\nstc\njc t\ndb 0xE9\nt: popfd\nret", true, "inc eax\ntimes 6 nop\nret"},
      {"stc; jc whose jump is also reached from elsewhere stays",
       "jz t\nstc\nt: jc u\ninc eax\nu: ret", true, "jz t\nstc\nt: jc u\ninc eax\nu: ret"},
      {"push imm / add esp, 4 before cmp goes, before adc stays",
       "inc eax\npush 5\nadd esp, 4\ncmp eax, ebx\npush 5\nadd esp, 4\nadc eax, 1\nret", true,
       "inc eax\ntimes 5 nop\ncmp eax, ebx\npush 5\nadd esp, 4\nadc eax, 1\nret"},
      {"push r / pop r where a jump leads to the pop stays", "jz t\npush ecx\nt: pop ecx\nret",
       true, "jz t\npush ecx\nt: pop ecx\nret"},
      {"padding before an aligned loop head stays, the same no-op elsewhere goes",
       "mov ecx, 3\nmov esi, esi\ndb 0x8D, 0x76, 0x00\nalign 8, db 0x90\nl: dec ecx\njnz l\n"
       "mov ebx, ebx\nret",
       true,
       "mov ecx, 3\nmov esi, esi\ndb 0x8D, 0x76, 0x00\nalign 8, db 0x90\nl: dec ecx\njnz l\n"
       "nop\nnop\nret"},
      {"no-ops in forms that assemblers never pad with go, also before an aligned loop head",
       "mov ecx, 3\ndb 0x8B, 0xF6\nlea esi, [esi]\nalign 8, db 0x90\nl: dec ecx\njnz l\nret", true,
       "mov ecx, 3\ntimes 4 nop\nalign 8, db 0x90\nl: dec ecx\njnz l\nret"},
      {"mov edi, edi and a lone lea edi, [edi+0] go before an aligned loop head, the same lea "
       "after lea esi, [esi+0] (an older assembler's fill) stays",
       "mov ecx, 3\ndb 0x89, 0xFF\ndb 0x8D, 0xBF, 0, 0, 0, 0\nalign 8, db 0x90\nl: dec ecx\n"
       "jnz l\ndb 0x8D, 0xB6, 0, 0, 0, 0\ndb 0x8D, 0xBF, 0, 0, 0, 0\nalign 8, db 0x90\n"
       "m: dec ecx\njnz m\nret",
       true,
       "mov ecx, 3\ntimes 8 nop\nalign 8, db 0x90\nl: dec ecx\n"
       "jnz l\ndb 0x8D, 0xB6, 0, 0, 0, 0\ndb 0x8D, 0xBF, 0, 0, 0, 0\nalign 8, db 0x90\n"
       "m: dec ecx\njnz m\nret"},
      {"mov esp, esp after mov esp, ebp goes: no compiler copies the frame twice",
       "push ebp\nmov ebp, esp\ninc eax\nmov esp, ebp\nmov esp, esp\npop ebp\nret", true,
       "push ebp\nmov ebp, esp\ninc eax\nmov esp, ebp\nnop\nnop\npop ebp\nret"},
      {"junk after ret that cannot be code, up to the next function",
       "call f\nret\ndb 0xE8, 0x01\nf: ret\nint3\nint3", true,
       "call f\nret\nnop\nnop\nf: ret\nint3\nint3"},
      {"compiler output: call $+5 / pop / add (the offset table), mov r, r after a mov into r",
       "inc eax\ncall $+5\npop edx\nadd edx, 1000h\nmov ebx, edi\nmov ebx, ebx\nret", true,
       "inc eax\ncall $+5\npop edx\nadd edx, 1000h\nmov ebx, edi\nmov ebx, ebx\nret"},
      {"gcc's padding after ret stays", "call f\nret\nlea esi, [esi+0]\nf: ret", true,
       "call f\nret\nlea esi, [esi+0]\nf: ret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> before = support::Assemble(c.source, kBase);
    std::vector<uint8_t> expected = support::Assemble(c.after, kBase);
    ASSERT_EQ(before.size(), expected.size());
    support::TestDatabase db(kBase, before);
    if (c.analyse) db.MakeCode(kBase);
    CleanAddressRange(kBase, kBase + static_cast<ea_t>(before.size()));
    EXPECT_EQ(db.Bytes(kBase, before.size()), expected);
  }
}

// Junk after a ret that an earlier reading had made code of, over the start
// of the function that follows (a call still leads there): nothing leads to
// the junk's instruction, so it goes, and the function's bytes stay.
TEST_F(DefaultRules, JunkAfterARetReadAsCodeGoes) {
  support::TempDir dir;
  support::ChangeDir into(dir.Path());
  const char* source = "call f\ncall g\nret\ndb 0x81, 0xD2, 0xAA\nf: inc eax\ninc ecx\nret\ng: ret";
  const std::vector<uint8_t> before = support::Assemble(source, kBase);
  support::TestDatabase db(kBase, before);
  db.MakeCode(kBase);
  ASSERT_GT(ua_code(kBase + 11), 3);  // adc edx, imm32 over inc eax / inc ecx / ret
  CleanAddressRange(kBase, kBase + static_cast<ea_t>(before.size()));
  EXPECT_EQ(db.Bytes(kBase, before.size()),
            support::Assemble("call f\ncall g\nret\ntimes 3 nop\nf: inc eax\ninc ecx\nret\ng: ret",
                              kBase));
}

}  // namespace
}  // namespace dravlen
