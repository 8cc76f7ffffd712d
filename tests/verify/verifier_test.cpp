// The verifier on small programs: each family's correct rewrite verifies,
// wrong rewrites diverge naming what differs, and patches that cannot be run
// say why.
#include "verify/verifier.h"

#include <gtest/gtest.h>

#include "dravhost/database.h"
#include "support/support.h"
#include "verify/attribution.h"

namespace {

using wb::verify::Verdict;

constexpr ea_t kBase = 0x401000;

// The program before and after a rewrite: the same length, the bytes that
// differ are the patches. The original is analysed from kBase, then the
// changed bytes are written and analysed again, as a cleaning run does;
// with whole, the whole program is (the rules re-make the code after junk
// that they hide).
std::vector<wb::verify::PatchResult> Check(const std::string& before, const std::string& after,
                                           bool whole = false) {
  const std::vector<uint8_t> old_bytes = support::Assemble(before, kBase);
  const std::vector<uint8_t> new_bytes = support::Assemble(after, kBase);
  EXPECT_EQ(old_bytes.size(), new_bytes.size()) << before << "\n---\n" << after;
  if (old_bytes.size() != new_bytes.size()) return {};
  support::TestDatabase db(kBase, old_bytes);
  dravhost::AddEntryPoint(kBase);
  db.MakeCode(kBase);
  for (size_t i = 0; i < new_bytes.size(); ++i) {
    if (new_bytes[i] != old_bytes[i]) put_byte(kBase + static_cast<ea_t>(i), new_bytes[i]);
  }
  if (whole) {
    do_unknown_range(kBase, new_bytes.size(), 0);
    db.MakeCode(kBase);
  }
  for (const wb::verify::Patch& p : wb::verify::PatchesOf({})) {
    if (whole) break;
    const bool tail = (get_flags_ex(p.start, 0) & MS_CLS) == FF_TAIL;
    const ea_t head = tail ? prev_not_tail(p.start) : p.start;
    do_unknown_range(head, p.end() - head, 0);
    ua_code(head);
  }
  autoWait();
  return wb::verify::VerifyPatches(wb::verify::PatchesOf({}));
}

struct Case {
  const char* name;
  const char* before;
  const char* after;
  Verdict verdict;
  const char* detail;  // a part of the detail of the first patch that is not verified
};

std::string Describe(const std::vector<wb::verify::PatchResult>& results) {
  std::string out;
  for (const auto& r : results) {
    char head[64];
    std::snprintf(head, sizeof head, "%08X +%zu %s: ", r.patch.start, r.patch.after.size(),
                  wb::verify::VerdictName(r.verdict));
    out += head + r.detail + " (" + std::to_string(r.states_compared) + " compared)\n";
  }
  return out;
}

void Expect(const Case& c, bool whole = false) {
  SCOPED_TRACE(c.name);
  const auto results = Check(c.before, c.after, whole);
  ASSERT_FALSE(results.empty());
  const wb::verify::PatchResult* shown = &results.front();
  for (const auto& r : results) {
    if (r.verdict != Verdict::Verified) {
      shown = &r;
      break;
    }
  }
  EXPECT_EQ(shown->verdict, c.verdict) << Describe(results);
  EXPECT_NE(shown->detail.find(c.detail), std::string::npos) << Describe(results);
  if (c.verdict == Verdict::Verified) {
    EXPECT_GT(shown->states_compared, 0) << Describe(results);
  }
}

// Each family of junk, rewritten as the default rules do.
TEST(Verifier, CorrectRewritesVerify) {
  const Case cases[] = {
      {"jump chain",
       "jmp near hop1\n db 0xCD, 0x03\n hop2: jmp short body\n hop1: jmp short hop2\n"
       "body: mov eax, ecx\n ret",
       "jmp near body\n db 0xCD, 0x03\n hop2: jmp short body\n hop1: jmp short hop2\n"
       "body: mov eax, ecx\n ret",
       Verdict::Verified, ""},
      {"opposite conditional jumps and a junk byte",
       "add eax, ecx\n jz on\n jnz on\n db 0xE8\n on: dec ecx\n ret",
       "add eax, ecx\n jmp short on\n nop\n nop\n nop\n on: dec ecx\n ret", Verdict::Verified, ""},
      {"always-taken jump after stc", "stc\n jc on\n db 0xE8\n on: adc eax, ecx\n ret",
       "stc\n jmp short on\n nop\n on: adc eax, ecx\n ret", Verdict::Verified, ""},
      {"call $+5 / pop", "call here\n here: pop esi\n mov eax, [esi]\n ret",
       "mov esi, here\n here: nop\n mov eax, [esi]\n ret", Verdict::Verified, ""},
      {"no-ops",
       "push ecx\n pop ecx\n xchg ebx, ebx\n mov eax, eax\n lea esi, [esi+0]\n"
       "pushfd\n popfd\n not edx\n not edx\n add eax, ecx\n ret",
       "times 14 nop\n add eax, ecx\n ret", Verdict::Verified, ""},
      {"neg / neg before flags are set again", "neg eax\n neg eax\n add eax, 1\n ret",
       "times 4 nop\n add eax, 1\n ret", Verdict::Verified, ""},
      {"dead store", "mov eax, 0x1234\n mov eax, 0\n ret", "times 5 nop\n mov eax, 0\n ret",
       Verdict::Verified, ""},
      {"junk after a jump, never run", "jmp short on\n db 0xE8\n on: inc eax\n ret",
       "jmp short on\n nop\n on: inc eax\n ret", Verdict::Verified, ""},
      {"push imm / add esp, 4", "push 0x55\n add esp, 4\n cmp eax, ecx\n ret",
       "times 5 nop\n cmp eax, ecx\n ret", Verdict::Verified, ""},
      // Run from its own start: the call before it faults on every state.
      {"padding after a call that does not return",
       "mov eax, 1\n call [0x10]\n xchg ax, ax\n push ebp\n ret",
       "mov eax, 1\n call [0x10]\n nop\n nop\n push ebp\n ret", Verdict::Verified, ""},
  };
  for (const Case& c : cases) Expect(c);
}

// Rewrites that change what the code does, and what each is caught by.
TEST(Verifier, WrongRewritesDivergeNamingWhatDiffers) {
  const Case cases[] = {
      {"a dropped inc", "inc eax\n mov ebx, ecx\n ret", "nop\n mov ebx, ecx\n ret",
       Verdict::Diverged, "eax: "},
      {"a jump target moved past an instruction", "jmp near a\n a: inc ecx\n b: ret",
       "jmp near b\n a: inc ecx\n b: ret", Verdict::Diverged, "ecx: "},
      {"a changed jump target", "jmp near a\n b: inc edx\n ret\n a: inc ecx\n ret",
       "jmp near b\n b: inc edx\n ret\n a: inc ecx\n ret", Verdict::Diverged, "eip: "},
      {"a clobbered flag that is read",
       "cmp eax, ebx\n push ecx\n pop ecx\n jz x\n inc edx\n x: ret",
       "cmp eax, ebx\n inc ecx\n dec ecx\n jz x\n inc edx\n x: ret", Verdict::Diverged,
       "flags ZF: "},
      {"a dropped conditional jump", "cmp [ebp-0x44], ecx\n jae x\n mov ecx, [ebp-0x44]\n x: ret",
       "cmp [ebp-0x44], ecx\n nop\n nop\n mov ecx, [ebp-0x44]\n x: ret", Verdict::Diverged,
       "ecx: "},
      {"a dead store that was not dead, written across an instruction boundary",
       "cmp [ebp-0x44], ecx\n jae x\n mov ecx, [ebp-0x44]\n x: ret",
       "db 0x39, 0x4D, 0x90, 0x90\n db 0x03, 0x8B, 0x4D, 0xBC\n x: ret", Verdict::Diverged, ""},
      {"a store to another stack slot", "mov [esp+4], eax\n ret", "mov [esp+8], eax\n ret",
       Verdict::Diverged, "memory "},
      {"a load that faults on one side only", "times 5 nop\n inc eax\n ret",
       "mov eax, [0x10]\n inc eax\n ret", Verdict::Diverged, "read of unmapped 00000010"},
      // Below the stack pointer at the start, but the frame takes it: live.
      {"a dropped store into a new stack frame", "sub esp, 8\n mov [esp], eax\n ret",
       "sub esp, 8\n times 3 nop\n ret", Verdict::Diverged, "memory "},
  };
  for (const Case& c : cases) Expect(c);
}

TEST(Verifier, PatchesThatCannotBeRunSayWhy) {
  const Case cases[] = {
      // Every state faults at the load before the patch, on both sides alike.
      {"both sides fault alike", "mov eax, [0x10]\n inc eax\n ret",
       "mov eax, [0x10]\n dec eax\n ret", Verdict::NotChecked,
       "faulted alike before the sync point: read of unmapped 00000010"},
      {"a system call in the patch", "inc ebx\n int 0x80\n ret", "inc ebx\n int 0x81\n ret",
       Verdict::NotChecked, "system call at 401001"},
      // Bytes after the code's ret that the analysis never reached.
      {"not code", "ret\n times 40 db 0\n dd 0x11223344", "ret\n times 40 db 0\n dd 0x11220000",
       Verdict::NotChecked, "not code in the original analysis"},
  };
  for (const Case& c : cases) Expect(c);
}

// A jump from elsewhere into the patch brings any flags: jc after stc is not
// always taken there, so rewriting it into jmp diverges.
TEST(Verifier, ABranchTargetInsideThePatchIsCheckedFromThere) {
  Expect({"jump into the patch",
          "test eax, eax\n jz elsewhere\n stc\n l: jc t\n inc ecx\n t: ret\n"
          "elsewhere: clc\n jmp l",
          "test eax, eax\n jz elsewhere\n stc\n l: jmp short t\n inc ecx\n t: ret\n"
          "elsewhere: clc\n jmp l",
          Verdict::Diverged, "from 401005"});
}

// The start comes from the original bytes' analysis, not from the database's
// current one. Here a wrong reading made after the rewrite (a jmp inside the
// mov's immediate, B8 00 00 [EB 02]) puts the dropped inc behind a jump: run
// from there alone, neither side would ever reach the patch and it would
// verify. From the inc ebx, a head in both analyses, it diverges; as the
// two readings differ, the patch is neither verified nor diverged.
TEST(Verifier, StartsFromTheOriginalAnalysisNotTheCurrentOne) {
  const std::vector<uint8_t> bytes = support::Assemble(
      "inc ebx\n mov eax, 0x02EB0000\n inc eax\n inc ecx\n ret", kBase);  // inc eax at +6
  support::TestDatabase db(kBase, bytes);
  dravhost::AddEntryPoint(kBase);
  db.MakeCode(kBase);
  put_byte(kBase + 6, 0x90);
  do_unknown_range(kBase + 1, bytes.size() - 1, 0);
  ua_code(kBase + 4);  // jmp short +2, over the patch to the ret
  autoWait();
  ASSERT_EQ(get_byte(kBase + 4), 0xEB);
  ASSERT_EQ(get_flags_ex(kBase + 1, 0) & MS_CLS, FF_UNK);
  const auto results = wb::verify::VerifyPatches(wb::verify::PatchesOf({}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].verdict, Verdict::NotChecked) << Describe(results);
  EXPECT_EQ(results[0].start, kBase) << Describe(results);
  EXPECT_NE(results[0].detail.find("read the code before it differently"), std::string::npos)
      << Describe(results);
  EXPECT_NE(results[0].detail.find("eax: "), std::string::npos) << Describe(results);
  // The open database keeps its own analysis.
  EXPECT_EQ(get_flags_ex(kBase + 1, 0) & MS_CLS, FF_UNK);
  EXPECT_EQ(get_flags_ex(kBase + 4, 0) & MS_CLS, FF_CODE);
}

// Junk after an always-taken jump, read by the original analysis as a call
// that swallows the real code after it: the starts the junk reading makes
// (after that call) are no state of the program. Both patches here start at
// heads both analyses have, and the flags pushed while the pair of junk
// jumps ran lie in the frame that sub esp takes again: freed stack, dead.
TEST(Verifier, JunkReadAsCodeMakesNoStart) {
  const Case cases[] = {
      {"junk behind a jump, after junk that an always-taken jump skips",
       "mov ecx, 5\n pushfd\n stc\n jb t\n db 0xE8, 0x2C, 0x7B\n t: popfd\n imul ebx, edi\n"
       " jmp short u\n db 0xE8\n u: add ebx, [ebp-0x0C]\n ret",
       "mov ecx, 5\n times 8 nop\n imul ebx, edi\n jmp short u\n nop\n u: add ebx, [ebp-0x0C]\n "
       "ret",
       Verdict::Verified, ""},
      {"a no-op after a prologue that junk hides",
       "push ebp\n pushfd\n cmp ebp, ebp\n jno near t\n db 0x68, 0xB1, 0x48\n t: popfd\n"
       " mov ebp, esp\n sub esp, 0x20\n lea ebx, [dword ebx+0]\n push ebx\n mov eax, [ebp+8]\n"
       " ret",
       "push ebp\n times 13 nop\n mov ebp, esp\n sub esp, 0x20\n times 6 nop\n push ebx\n"
       " mov eax, [ebp+8]\n ret",
       Verdict::Verified, ""},
  };
  for (const Case& c : cases) Expect(c, true);
}

// The same patches and seed give the same states and the same verdicts.
TEST(Verifier, ResultsAreReproducible) {
  // Only states with eax & 7 == 7 tell the two apart.
  const char* before = "inc eax\n shr eax, 3\n mov ebx, ecx\n ret";
  const char* after = "nop\n shr eax, 3\n mov ebx, ecx\n ret";
  const auto first = Check(before, after);
  const auto second = Check(before, after);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].verdict, Verdict::Diverged);
  EXPECT_EQ(first[0].detail, second[0].detail);
}

}  // namespace
