// Verification by emulation.
//
// A patch is checked together with the patches just around it (closer than
// kJoinGap bytes: a rewrite often keeps a byte in the middle), as one
// neighbourhood [first, last). For it:
//
// 1. Starts. The run begins at an instruction head of the original bytes'
//    analysis at or before the patch. That analysis is made again: the
//    kernel analyses the original bytes in a database of its own, from the
//    same entry points and function starts (the open database's analysis
//    has followed the rewrites, and a rule that read code from a wrong start
//    would find its own reading there). From the nearest code head before
//    the patch in it, the original bytes are decoded forward to the
//    instruction that reaches the patch, then back to the start of its
//    basic block (at most kMaxBlockInstructions, stopping at
//    branch targets, calls, system calls and backward branches), so that an
//    instruction that fixes a flag (stc before jc) runs on both sides. Every
//    branch target inside the neighbourhood is a start of its own: a jump
//    from elsewhere arrives there with any state.
//    The original analysis of obfuscated code reads junk as code too, so a
//    head counts only where both analyses have it, outside every patch,
//    and the block only where something leads to it; a branch into the
//    patch only where both analyses have it. The walk forward reads the
//    original bytes straight on, through junk that an always-taken jump
//    skips: a block begins anew (after a call, at a branch target) only at
//    a head both analyses have, never after a call that junk makes. Where the original analysis
//    gives no start (junk made it lose the code), the open database's
//    analysis gives it, as it did before. Where the two give different
//    starts, a divergence from the original one's alone makes the patch
//    not checked, naming both: one of the two readings is wrong, and which
//    one the bytes cannot tell.
// 2. States. Random registers (half of them pointers into a scratch area),
//    arithmetic flags, and stack contents, from a generator seeded with the
//    seed and the patch's address: the same run gives the same states.
// 3. Runs. Each side runs from the start until it leaves: the first
//    instruction outside the patch after it ran one inside (jump chains are
//    followed to their end). Both sides must leave at the same address, the
//    sync point; when one side leaves earlier, it may run on (up to
//    kMaxStepsToMeet instructions) to where the other left.
// 4. Comparison at the sync point: eip, the general registers, the
//    arithmetic flags, and every byte either side wrote, except stack bytes
//    freed on both sides: below the stack pointer at some moment since the
//    side last wrote them (popped, even if a later push or sub esp takes
//    them again: no program may rely on them, a signal handler may
//    overwrite them). A difference there may still be
//    dead (a dead store, flags set again by the next instruction), so both
//    sides run on, side by side, until they are equal or the window ends: at
//    a call, return, indirect jump, system call, or after kMaxStepsAfterSync
//    instructions; a difference then stands.
//
// Patches closer than kJoinGap bytes share their starts; each side leaves
// at the first instruction that starts outside the changed bytes, so a loop
// through the unchanged bytes between two patches still leaves.
//
// Worked example, the dead store of the sample (mov eax, 1234h / mov eax, 0):
//   original  B8 34 12 00 00  B8 00 00 00 00     patch: the first five bytes
//   now       90 90 90 90 90  B8 00 00 00 00     become nops
// Both sides leave the patch at the second mov; eax is 1234h on the original
// side and random now, so they differ at the sync point; one step later both
// hold 0 and are equal: verified. Had the rule dropped the second mov
// instead, eax would differ at the sync point and stay so: diverged, "eax".
#include "verify/verifier.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

#include "dravhost/database.h"
#include "verify/code.h"
#include "verify/emulator.h"

namespace wb::verify {
namespace {

uint64_t Mix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

constexpr uint32_t kArithmeticFlags = 0x8D5;  // CF PF AF ZF SF OF

// Patches [first, last) of the list, checked as one neighbourhood.
struct Cluster {
  size_t first = 0, last = 0;
  ea_t start = 0, end = 0;
};

std::vector<Cluster> Clusters(const std::vector<Patch>& patches) {
  std::vector<Cluster> out;
  for (size_t i = 0; i < patches.size(); ++i) {
    const Patch& p = patches[i];
    if (!out.empty() && p.start >= out.back().end && p.start - out.back().end < kJoinGap) {
      out.back().last = i + 1;
      out.back().end = std::max(out.back().end, p.end());
      continue;
    }
    out.push_back({i, i + 1, p.start, p.end()});
  }
  return out;
}

bool IsCodeHead(ea_t ea) {
  return (get_flags_ex(ea, 0) & MS_CLS) == FF_CODE;
}

bool IsCode(ea_t ea) {
  const flags_t cls = get_flags_ex(ea, 0) & MS_CLS;
  if (cls == FF_CODE) return true;
  if (cls != FF_TAIL) return false;
  const ea_t head = prev_not_tail(ea + 1);
  return head != BADADDR && (get_flags_ex(head, 0) & MS_CLS) == FF_CODE;
}

// Whether code may arrive at ea other than by running into it from the
// instruction before: a jump or call to it from outside [near, end), or an
// entry point. (Names are not enough: local labels of a symbol table name
// places that only the code before runs into.)
bool IsEntry(ea_t ea, ea_t near, ea_t end) {
  for (const dravhost::Xref& x : dravhost::XrefsTo(ea)) {
    if (x.kind == dravhost::XrefKind::Flow || x.kind == dravhost::XrefKind::DataRead) continue;
    if (x.from >= near && x.from < end) continue;
    return true;
  }
  const std::vector<ea_t>& entries = dravhost::EntryPoints();
  return std::find(entries.begin(), entries.end(), ea) != entries.end();
}

struct Starts {
  std::vector<ea_t> starts;
  ea_t flow_start = BADADDR;  // the one reached by running into the patch, if any
  std::string why_none;
  // Where the open database's analysis alone would start, when that differs
  // from the start above (see VerifyPatches); empty otherwise.
  std::vector<ea_t> current_starts;
};

// The code heads of the open database's analysis from kAgreedBefore bytes
// before a neighbourhood to its end.
constexpr ea_t kAgreedBefore = 512;
using Heads = std::unordered_set<ea_t>;

// Step 1 of the file comment.
// Whether anything leads to ea: a reference of any kind, or ea is an entry
// point or a function's start.
bool Reached(ea_t ea) {
  if (!dravhost::XrefsTo(ea).empty()) return true;
  const std::optional<dravhost::Function> function = dravhost::FunctionAt(ea);
  if (function && function->start == ea) return true;
  const std::vector<ea_t>& entries = dravhost::EntryPoints();
  return std::find(entries.begin(), entries.end(), ea) != entries.end();
}

// Whether a patch changed the byte at ea.
bool Changed(const std::vector<Patch>& patches, ea_t ea) {
  auto it = std::upper_bound(patches.begin(), patches.end(), ea,
                             [](ea_t a, const Patch& p) { return a < p.end(); });
  return it != patches.end() && it->start <= ea;
}

// current: the heads of the open database near c. A head that only one of
// the two analyses has is no start, nor one whose byte a patch changed: the
// original analysis reads junk as code, and a rewrite may have been made
// from a wrong reading that only the current one has.
// Without current (nullptr), the open database's heads alone: the way back
// where the original analysis has no such head near the patch.
Starts FindStarts(const std::vector<Patch>& patches, const Cluster& c, const SideImage& original,
                  const Heads* current) {
  auto agreed = [&](ea_t a) {
    if (!current) return IsCodeHead(a);
    return IsCodeHead(a) && current->count(a) != 0 && !Changed(patches, a);
  };
  Starts out;
  const ea_t near = c.start >= kLookBackBytes ? c.start - kLookBackBytes : 0;
  ea_t head = BADADDR;
  for (ea_t a = c.start; a > near;) {
    --a;
    if (agreed(a)) {
      head = a;
      break;
    }
  }
  ea_t flow_start = BADADDR;
  if (head != BADADDR) {
    // The walk reads the original bytes straight on, and they may hold junk
    // (a call that an always-taken jump skips): a block starts anew only
    // after a call or loop both analyses have, and only at a head both have
    // (the next such head on the way).
    ea_t cur = head, block = head;
    bool new_block = false;
    int count = 0;
    while (count++ < 2 * kMaxBlockInstructions) {
      if (cur >= c.start) {
        // After a call that does not return (padding that follows it), the
        // patch's own first instruction, where both analyses have one.
        const bool own = new_block && cur == c.start && IsCodeHead(cur) &&
                         (!current || current->count(cur) != 0);
        flow_start = own ? cur : block;
        break;
      }
      if (cur != block && (new_block || IsEntry(cur, near, c.end)) && agreed(cur)) {
        block = cur;
        new_block = false;
      }
      const Insn& insn = original.InsnAt(cur);
      if (insn.flow == Flow::Invalid) break;
      const ea_t next = cur + insn.length;
      if (next > c.start || !FallsThrough(insn.flow)) {
        // The instruction runs into the patch, or the patch lies behind a
        // jump or return (junk that nothing runs): both start at its block.
        flow_start = block;
        break;
      }
      const bool loop = insn.flow == Flow::CondJump && insn.target >= block && insn.target <= cur;
      if ((loop || insn.flow == Flow::Call || insn.flow == Flow::IndirectCall ||
           insn.flow == Flow::System) &&
          agreed(cur)) {
        new_block = true;
      }
      cur = next;
    }
    // Back to the start of the basic block.
    if (flow_start == head) {
      ea_t b = head;
      for (int n = 0; n < kMaxBlockInstructions && !IsEntry(b, near, c.end); ++n) {
        const ea_t p = prev_not_tail(b);
        if (p == BADADDR || !agreed(p)) break;
        const Insn& insn = original.InsnAt(p);
        if (insn.flow == Flow::Invalid || p + insn.length != b) break;
        const bool forward = insn.flow == Flow::CondJump && insn.target > p;
        if (insn.flow != Flow::Plain && !forward) break;
        b = p;
      }
      flow_start = b;
    }
  }
  // A block that nothing in the original analysis leads to is no start
  // there: the gaps between reached code are decoded too, junk with them.
  if (current && flow_start != BADADDR && !Reached(flow_start)) flow_start = BADADDR;
  out.flow_start = flow_start;
  if (flow_start != BADADDR) out.starts.push_back(flow_start);
  for (ea_t a = c.start; a < c.end && out.starts.size() <= static_cast<size_t>(kMaxEntries); ++a) {
    if (a != flow_start && IsEntry(a, flow_start == BADADDR ? c.start : flow_start, c.end)) {
      out.starts.push_back(a);
    }
  }
  return out;
}

// Step 1 for every neighbourhood, in the original bytes' analysis: a
// database of the same segments with the bytes as loaded, names and entry
// points, analysed by the kernel from the entry points and the function
// starts of the open one (a program the way its initial analysis was made).
// The open database is set aside meanwhile and comes back unchanged.
std::vector<Starts> OriginalStarts(const std::vector<Patch>& patches,
                                   const std::vector<Cluster>& clusters, const SideImage& original,
                                   bool program) {
  if (clusters.empty()) return {};
  struct Part {
    ea_t start;
    uint32_t size;
    std::string name;
    dravhost::SegmentClass segment_class;
    std::vector<uint8_t> bytes;  // the original values, as far as there are any
  };
  std::vector<Part> parts;
  for (const dravhost::Segment& s : dravhost::Segments()) {
    Part part{s.start, s.end - s.start, s.name, s.segment_class, {}};
    for (size_t i = 0; i < part.size && (s.flags[i] & FF_IVL); ++i) {
      part.bytes.push_back(s.original.get(i));
    }
    parts.push_back(std::move(part));
  }
  const std::map<ea_t, std::string> names = dravhost::Names();
  const std::vector<ea_t> entries = dravhost::EntryPoints();
  std::vector<ea_t> starts = entries;
  for (const auto& [start, end] : dravhost::Functions()) starts.push_back(start);
  std::vector<bool> code_now;
  std::vector<Heads> current;
  for (const Cluster& c : clusters) {
    bool code = false;
    for (ea_t a = c.start; a < c.end && !code; ++a) code = IsCode(a);
    code_now.push_back(code);
    Heads& heads = current.emplace_back();
    for (ea_t a = c.start >= kAgreedBefore ? c.start - kAgreedBefore : 0; a < c.end; ++a) {
      if (IsCodeHead(a)) heads.insert(a);
    }
  }

  dravhost::DatabaseSlot slot;
  slot.Swap();
  // The original bytes move into the side database, not copied again.
  for (Part& part : parts) {
    dravhost::AddSegment(part.start, part.size, part.name, std::move(part.bytes),
                         part.segment_class);
  }
  for (const auto& [ea, name] : names) dravhost::SetName(ea, name);
  for (ea_t ea : entries) dravhost::AddEntryPoint(ea);
  if (program) {
    dravhost::AnalyseProgram(starts);
  } else {
    for (ea_t ea : starts) dravhost::QueueCode(ea);
    autoWait();
  }
  std::vector<Starts> out;
  for (size_t i = 0; i < clusters.size(); ++i) {
    out.push_back(FindStarts(patches, clusters[i], original, &current[i]));
  }
  slot.Swap();

  for (size_t i = 0; i < out.size(); ++i) {
    // A branch into the patch counts where both analyses have it: a jump
    // that only junk read as code made is no way in.
    Starts& s = out[i];
    const ea_t from = s.flow_start == BADADDR ? clusters[i].start : s.flow_start;
    std::erase_if(s.starts,
                  [&](ea_t a) { return a != s.flow_start && !IsEntry(a, from, clusters[i].end); });
    Starts current = FindStarts(patches, clusters[i], original, nullptr);
    if (s.starts.empty()) {
      s = std::move(current);
    } else if (current.flow_start != BADADDR && current.flow_start != s.flow_start) {
      s.current_starts = std::move(current.starts);
    }
    if (out[i].starts.empty()) {
      out[i].why_none =
          code_now[i] ? "not code in the original analysis" : "not code in either analysis";
    }
  }
  return out;
}

Registers RandomState(uint64_t seed, ea_t where, int index, const Layout& layout, ea_t eip) {
  uint64_t state = seed ^ (uint64_t{where} << 20) ^ (static_cast<uint64_t>(index) << 52);
  Mix(&state);
  // Equal registers and zeros turn up often enough for a compare or a test
  // to go both ways within a few states.
  std::vector<uint32_t> drawn;
  auto value = [&]() -> uint32_t {
    const uint64_t r = Mix(&state);
    uint32_t v;
    switch (r % 16) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:  // a pointer into the scratch area, away from its edges
        v = (layout.scratch_base + 0x1000 +
             static_cast<uint32_t>((r >> 8) % (kScratchSize - 0x2000))) &
            ~3u;
        break;
      case 7:
      case 8:
        v = static_cast<uint32_t>(r >> 8) & 0xFF;
        break;
      case 9:
        v = static_cast<uint32_t>(-static_cast<int32_t>((r >> 8) & 0xF));
        break;
      case 10:
        v = 0;
        break;
      case 11:
      case 12:
        v = drawn.empty() ? 1 : drawn[(r >> 8) % drawn.size()];
        break;
      default:
        v = static_cast<uint32_t>(r >> 16);
        break;
    }
    drawn.push_back(v);
    return v;
  };
  Registers r;
  r.eip = eip;
  r.eax = value();
  r.ecx = value();
  r.edx = value();
  r.ebx = value();
  r.esi = value();
  r.edi = value();
  const uint64_t s = Mix(&state);
  r.esp = (layout.stack_base + kStackSize / 2 + static_cast<uint32_t>(s % 0x1000)) & ~3u;
  r.ebp = (r.esp + 0x10 + static_cast<uint32_t>((s >> 16) % 0x400)) & ~3u;
  r.eflags = 0x202 | (static_cast<uint32_t>(s >> 32) & kArithmeticFlags);
  return r;
}

struct FlagName {
  const char* name;
  uint32_t bit;
};
constexpr FlagName kFlagNames[] = {{"CF", 0x1},  {"PF", 0x4},  {"AF", 0x10},
                                   {"ZF", 0x40}, {"SF", 0x80}, {"OF", 0x800}};

// "flags ZF SF: 1 0 original, 0 1 now" for the flags of mask that differ.
std::string FlagDifference(uint32_t a, uint32_t b, uint32_t mask) {
  std::string names = "flags", left, right;
  for (const FlagName& f : kFlagNames) {
    if (!((a ^ b) & mask & f.bit)) continue;
    names += std::string(" ") + f.name;
    left += std::string(left.empty() ? "" : " ") + ((a & f.bit) ? "1" : "0");
    right += std::string(right.empty() ? "" : " ") + ((b & f.bit) ? "1" : "0");
  }
  return names + ": " + left + " original, " + right + " now";
}

// The first difference between the two sides, or nothing.
std::optional<std::string> Compare(Side& original, Side& now, const Layout& layout) {
  const Registers a = original.Read(), b = now.Read();
  const struct {
    const char* name;
    uint32_t x, y;
  } registers[] = {{"eip", a.eip, b.eip}, {"eax", a.eax, b.eax}, {"ecx", a.ecx, b.ecx},
                   {"edx", a.edx, b.edx}, {"ebx", a.ebx, b.ebx}, {"esp", a.esp, b.esp},
                   {"ebp", a.ebp, b.ebp}, {"esi", a.esi, b.esi}, {"edi", a.edi, b.edi}};
  for (const auto& r : registers) {
    if (r.x != r.y)
      return std::string(r.name) + ": " + Hex8(r.x) + " original, " + Hex8(r.y) + " now";
  }
  if ((a.eflags ^ b.eflags) & kArithmeticFlags) {
    return FlagDifference(a.eflags, b.eflags, kArithmeticFlags);
  }
  std::vector<uint32_t> written;
  original.WrittenAddresses(&written);
  now.WrittenAddresses(&written);
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  for (uint32_t address : written) {
    // Freed stack on both sides (popped, even if taken again since): dead.
    if (layout.InStack(address) && original.Freed(address) && now.Freed(address)) continue;
    const uint8_t x = original.ByteAt(address), y = now.ByteAt(address);
    if (x != y) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "memory %08X: %02X original, %02X now", address, x, y);
      return std::string(buf);
    }
  }
  return std::nullopt;
}

std::string Describe(const End& end) {
  switch (end.kind) {
    case End::Left:
    case End::Reached:
    case End::Stepped:
      return "went on at " + Hex(end.at);
    case End::StepCap:
      return "still in the patch's neighbourhood at " + Hex(end.at) + " after " +
             std::to_string(kMaxStepsToLeave) + " instructions";
    case End::System:
      return "system call at " + Hex(end.at);
    case End::Fault:
      return end.fault + " at " + Hex(end.at);
  }
  return "";
}

bool EndsWindow(Flow flow) {
  switch (flow) {
    case Flow::Plain:
    case Flow::Jump:
    case Flow::CondJump:
      return false;
    default:
      return true;
  }
}

enum class StateResult { Equal, Differs, FailedAlike, SystemCall };

struct StateOutcome {
  StateResult result = StateResult::Equal;
  std::string detail;       // Differs: what; FailedAlike/SystemCall: the fault or call
  ea_t at = BADADDR;        // where
  Flow flow = Flow::Plain;  // FailedAlike: the instruction that faulted
};

// Steps 3 and 4 of the file comment, for one state.
StateOutcome RunState(Side& original, Side& now, const SideImage& original_image,
                      const SideImage& now_image, const Neighbourhood& around,
                      const Registers& state, const Layout& layout) {
  original.SetState(state);
  now.SetState(state);
  End a = original.RunToLeave(around, kMaxStepsToLeave);
  End b = now.RunToLeave(around, kMaxStepsToLeave);
  StateOutcome out;

  const bool both_left = a.kind == End::Left && b.kind == End::Left;
  if (!both_left) {
    if (a == b && (a.kind == End::Fault || a.kind == End::System)) {
      // Both stopped at the same instruction the same way: equal so far?
      if (auto difference = Compare(original, now, layout)) {
        return {StateResult::Differs, *difference + " at " + Hex(a.at), a.at};
      }
      out.result = a.kind == End::Fault ? StateResult::FailedAlike : StateResult::SystemCall;
      out.detail = Describe(a);
      out.at = a.at;
      out.flow = original_image.InsnAt(a.at).flow;
      return out;
    }
    return {StateResult::Differs, "original: " + Describe(a) + "; now: " + Describe(b),
            a.kind == End::Left ? b.at : a.at};
  }

  if (a.at != b.at) {
    // One side may run on to where the other left.
    Side::Mark mark;
    original.Save(&mark);
    End met = original.RunTo(b.at, kMaxStepsToMeet);
    if (met.kind != End::Reached) {
      original.Restore(mark);
      met = now.RunTo(a.at, kMaxStepsToMeet);
    }
    original.Free(&mark);
    if (met.kind != End::Reached) {
      return {
          StateResult::Differs,
          "eip: the original left the patch to " + Hex(a.at) + ", now it leaves to " + Hex(b.at),
          a.at};
    }
  }
  const ea_t sync = original.Read().eip;
  const std::optional<std::string> at_sync = Compare(original, now, layout);
  if (!at_sync) return out;
  for (int step = 0; step < kMaxStepsAfterSync; ++step) {
    const Registers x = original.Read(), y = now.Read();
    const Insn& next = original_image.InsnAt(x.eip);
    // A flag that differs and is read: the difference is not dead, even when
    // this state's branch happens to go the same way on both sides.
    if (const uint32_t read = (x.eflags ^ y.eflags) & kArithmeticFlags & next.flags_read) {
      return {StateResult::Differs,
              FlagDifference(x.eflags, y.eflags, read) + ", read at " + Hex(x.eip), x.eip};
    }
    if (EndsWindow(next.flow) || EndsWindow(now_image.InsnAt(x.eip).flow)) break;
    const End stepped = original.Step(), other = now.Step();
    if (stepped.kind != End::Stepped || other.kind != End::Stepped) break;
    if (original.Read().eip != now.Read().eip) break;
    if (!Compare(original, now, layout)) return out;
  }
  return {StateResult::Differs, *at_sync + " at " + Hex(sync), sync};
}

struct ClusterResult {
  Verdict verdict = Verdict::NotChecked;
  std::string detail;
  ea_t start = BADADDR;
  int compared = 0;
  int failed = 0;
};

ClusterResult CheckCluster(const std::vector<Patch>& patches, const Cluster& c,
                           const Starts& starts, Side& original, Side& now,
                           const SideImage& original_image, const SideImage& now_image,
                           const Layout& layout, const Options& options) {
  ClusterResult out;
  out.start = starts.starts.front();
  const auto began = std::chrono::steady_clock::now();
  std::string first_failure, system_call;
  bool indirect = false;
  for (ea_t start : starts.starts) {
    Neighbourhood around{start, c.start, c.end, {}};
    for (size_t i = c.first; i < c.last; ++i)
      around.changed.emplace_back(patches[i].start, patches[i].end());
    for (int k = 0; k < options.states; ++k) {
      if ((k & 7) == 7 &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() >
              kTimeCapSeconds) {
        out.verdict = Verdict::NotChecked;
        out.detail = "took longer than the time cap of " + std::to_string(kTimeCapSeconds) + " s";
        return out;
      }
      const Registers state = RandomState(options.seed, c.start, k, layout, start);
      const StateOutcome s =
          RunState(original, now, original_image, now_image, around, state, layout);
      switch (s.result) {
        case StateResult::Equal:
          ++out.compared;
          break;
        case StateResult::Differs:
          out.verdict = Verdict::Diverged;
          out.start = start;
          out.detail = s.detail + ", state " + std::to_string(k) + " from " + Hex(start);
          return out;
        case StateResult::FailedAlike:
          ++out.failed;
          if (first_failure.empty()) {
            first_failure = s.detail;
            indirect = s.flow == Flow::Return || s.flow == Flow::IndirectJump ||
                       s.flow == Flow::IndirectCall;
          }
          break;
        case StateResult::SystemCall:
          if (system_call.empty()) system_call = s.detail;
          break;
      }
    }
  }
  if (out.compared > 0) {
    out.verdict = Verdict::Verified;
  } else if (!system_call.empty()) {
    out.detail = system_call;
  } else if (indirect) {
    out.detail = "indirect transfer out of reach: " + first_failure;
  } else {
    out.detail = "every state faulted alike before the sync point: " + first_failure;
  }
  return out;
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Verified:
      return "verified";
    case Verdict::Diverged:
      return "diverged";
    case Verdict::NotChecked:
      break;
  }
  return "not checked";
}

std::vector<PatchResult> VerifyPatches(const std::vector<Patch>& patches, const Options& options) {
  std::vector<PatchResult> results;
  const SideImage original_image(patches, true), now_image(patches, false);
  Layout layout;
  const bool room = ChooseLayout(&layout);
  std::optional<Side> original, now;
  std::vector<Cluster> clusters;
  for (const Cluster& c : Clusters(patches)) {
    bool wanted = false;
    for (size_t i = c.first; i < c.last; ++i) {
      wanted |= !options.wanted || options.wanted(patches[i]);
    }
    if (wanted) clusters.push_back(c);
  }
  const std::vector<Starts> all_starts =
      OriginalStarts(patches, clusters, original_image, options.program);
  for (size_t k = 0; k < clusters.size(); ++k) {
    const Cluster& c = clusters[k];
    const Starts& starts = all_starts[k];
    ClusterResult verdict;
    if (starts.starts.empty()) {
      verdict.detail = starts.why_none;
    } else if (!room) {
      verdict.detail = "no room in the address space for the emulated stack";
    } else {
      if (!original) {
        original.emplace(original_image, layout, options.seed);
        now.emplace(now_image, layout, options.seed);
      }
      if (!original->ok() || !now->ok()) {
        verdict.detail = "the emulator could not be started";
      } else {
        verdict = CheckCluster(patches, c, starts, *original, *now, original_image, now_image,
                               layout, options);
        if (verdict.verdict == Verdict::Diverged && !starts.current_starts.empty()) {
          // The two analyses read the code before the patch differently:
          // the original one may have read junk as code, or the rewrite
          // came from a wrong reading. A patch that diverges from one start
          // and not from the other is neither verified nor diverged.
          Starts other;
          other.starts = starts.current_starts;
          const ClusterResult second = CheckCluster(patches, c, other, *original, *now,
                                                    original_image, now_image, layout, options);
          if (second.verdict != Verdict::Diverged) {
            verdict.verdict = Verdict::NotChecked;
            verdict.detail =
                "the original analysis and the current one read the code before it "
                "differently: from the original one's start it diverged (" +
                verdict.detail + "), from " + Hex(second.start) + " it did not";
          }
        }
      }
    }
    for (size_t i = c.first; i < c.last; ++i) {
      if (options.wanted && !options.wanted(patches[i])) continue;
      PatchResult r;
      r.patch = patches[i];
      r.verdict = verdict.verdict;
      r.detail = verdict.detail;
      r.start = verdict.start;
      r.states_compared = verdict.compared;
      r.states_failed = verdict.failed;
      results.push_back(std::move(r));
    }
  }
  return results;
}

}  // namespace wb::verify
