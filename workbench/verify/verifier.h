// Verification by emulation: does a patch leave what the code does unchanged?
//
// For each patch (a run of changed bytes) the original bytes and the current
// bytes are executed with Unicorn (x86, 32-bit) from the same random states,
// and the two runs are compared where they meet again after the patch. Equal
// on every state is evidence, not proof: see the guide's section on
// verification for what a verdict says.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "verify/limits.h"

namespace wb::verify {

// One run of changed bytes, as the patch list gives it.
struct Patch {
  ea_t start = 0;
  std::vector<uint8_t> before;  // the original bytes
  std::vector<uint8_t> after;   // the current bytes
  std::string pattern;          // the pattern that wrote it; empty when unknown
  ea_t end() const { return start + static_cast<ea_t>(after.size()); }
};

enum class Verdict {
  Verified,    // equal on every state that reached the sync point
  Diverged,    // a state on which the two differ
  NotChecked,  // the patch could not be run (see reason)
};

struct PatchResult {
  Patch patch;
  Verdict verdict = Verdict::NotChecked;
  // NotChecked: why ("not code in either analysis", "system call at 8049010",
  // ...). Diverged: what differed, both values ("eax: 00000006 original,
  // 00000005 now at 8049012, state 3"). Verified: empty.
  std::string detail;
  ea_t start = BADADDR;  // where the emulation began
  int states_compared = 0;
  int states_failed = 0;  // both sides faulted alike before meeting
};

struct Options {
  uint64_t seed = 1;
  int states = kDefaultStates;
  // The patches to check (none: all); all of them still make the original
  // image.
  std::function<bool(const Patch&)> wanted;
  // How the original bytes are analysed to find where each run starts: a
  // program (ELF, PE) gets the kernel's initial analysis of a program, a raw
  // image the plain descent from its entry points and function starts.
  bool program = false;
};

// Checks the patches against the open database: its current bytes are the
// patched side; the same bytes with every patch's before bytes put back are
// the original side. Where a run starts comes from the kernel's analysis of
// the original bytes, made again in a database of its own (the open one's
// analysis has followed the rewrites); the open database is left as it was.
// patches: every patch of the database, ascending.
std::vector<PatchResult> VerifyPatches(const std::vector<Patch>& patches,
                                       const Options& options = {});

const char* VerdictName(Verdict verdict);  // "verified", "diverged", "not checked"

}  // namespace wb::verify
