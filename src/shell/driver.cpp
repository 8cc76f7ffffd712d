// The cleaning driver: every pattern of the rule base tried at one address.
//
// Over a range, almost every trial fails on the first bytes of its search
// text. The walk therefore asks the prefilter (engine/prefilter.h) which
// patterns can get past their leading bytes at this address and runs only
// those trials. Whatever it skips must leave every observable result as the
// plain walk would: bytes, comments, messages, and the Cancel polls, which
// the user interface sees (a recording UI counts them, and a Cancel scripted
// after n polls must land on the same trial). A skipped trial's only effects
// are its two polls: the walk's poll before it, where a Cancel ends
// CleanAddress, and TryPattern's own, where a Cancel only refuses the trial
// (which was going to fail anyway). So the skipped polls are owed and made
// before the next trial that runs, or at the end of the walk, in their order,
// and their answers are acted on as the plain walk would: a Cancel at a walk
// poll hides the wait box and ends the walk, one at a trial poll goes on with
// the next poll. Owed polls go to the host in one request
// (ui_wasbreak_n) that makes them one by one with the same effect on the user
// interface, or, from a host that does not know it, as single polls. Debug
// lines are made per pattern, so with DebugMode the plain walk runs.
//
// Example: patterns r, a, b in table order, of which only a can match at the
// address. The plain walk polls: step, r-walk, r-trial, a-walk, a-trial,
// b-walk, b-trial. The filtered one makes [step, r-walk, r-trial, a-walk] in
// one request, runs a's trial (which polls a-trial itself), then [b-walk,
// b-trial]: the same seven polls. A Cancel scripted after 2 polls answers at
// r-trial, a trial poll, so the request goes on with a-walk, which answers
// Cancel too: the wait box is hidden and nothing was tried, as in the plain
// walk.
#include "shell/driver.h"

#include <memory>
#include <vector>

#include "engine/limits.h"
#include "engine/matcher.h"
#include "engine/prefilter.h"
#include "engine/var_map.h"
#include "engine/writer.h"
#include "host/callui.h"
#include "rules/rule_base.h"
#include "shell/messages.h"
#include "shell/options.h"

int32_t TrialDepth = 0;

namespace {

// One VarMap per nesting level, kept for the run: a trial's map is emptied,
// not made anew, so the nested trials' frames stay small and a trial that
// fails on its first byte allocates nothing.
std::vector<std::unique_ptr<VarMap>> g_varMaps;

VarMap& VarMapForLevel(int32_t level) {
  if (static_cast<size_t>(level) >= g_varMaps.size())
    g_varMaps.resize(static_cast<size_t>(level) + 1);
  auto& slot = g_varMaps[static_cast<size_t>(level)];
  if (!slot) slot = std::make_unique<VarMap>();
  slot->Clear();
  return *slot;
}

// Takes the 1 back from TrialDepth on every way out of a trial, a failure
// that the driver's handler catches included.
class DepthGuard {
 public:
  DepthGuard() { ++TrialDepth; }
  ~DepthGuard() { --TrialDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

char g_line[kTextBufferSize];

// Whether the address lies in code: its own class, or for a tail byte that of
// the item that holds it.
bool InCode(ea_t address) {
  flags_t cls = get_flags_ex(address, 0) & MS_CLS;
  if (cls == FF_TAIL) {
    ea_t head = (get_flags_ex(address, 1) & MS_CLS) == FF_TAIL ? prev_not_tail(address) : address;
    cls = get_flags_ex(head, 0) & MS_CLS;
  }
  return cls == FF_CODE;
}

void TryingLine(const CPattern& pattern, ea_t address) {
  if (!SwitchSet(DebugMode)) return;
  qsnprintf(g_line, sizeof g_line, "Trying pattern %s at %X\n", pattern.NameText().c_str(),
            address);
  // The finished line is text, never a format: a "%" in a name stays as it is.
  if (SwitchSet(WriteLog))
    AppendToLog(g_line);
  else
    ShowMessage("%s", g_line);
}

// One pattern's turn in the walk; false when a Cancel ends the walk.
bool TryInWalk(const CPattern& pattern, ea_t address, bool& result) {
  if (IsCancelled()) {
    HideWaitBox();
    return false;
  }
  TryingLine(pattern, address);
  if (TryPattern(address, pattern) != BADADDR) {
    ShowMessage("Pattern %s found at %X\n", pattern.NameText().c_str(), address);
    result = true;
  }
  return true;
}

bool PlainWalk(ea_t address, bool& result) {
  bool going = true;
  PatternTable.ForEach([&](const std::string&, std::unique_ptr<CPattern>& pattern) {
    if (going) going = TryInWalk(*pattern, address, result);
  });
  return going;
}

// Makes count Cancel polls, stopping at the first Cancel. Returns count, or
// -k when the k-th poll answered Cancel.
long PollMany(long count) {
  long answer = static_cast<long>(callui(ui_wasbreak_n, count));
  if (answer != 0) return answer;
  for (long k = 1; k <= count; ++k)
    if (IsCancelled()) return -k;
  return count;
}

// Polls owed by skipped trials, in order: walk polls (a Cancel ends the
// walk) and trial polls (a Cancel refuses a trial that was skipped anyway).
// lead: a walk poll first (the one before the walk); pairs: that many walk
// and trial polls of skipped patterns; trail: the walk poll of the pattern
// about to run. Returns false when a walk poll answered Cancel.
bool MakeOwedPolls(long lead, long pairs, long trail) {
  while (lead + 2 * pairs + trail > 0) {
    long answer = PollMany(lead + 2 * pairs + trail);
    if (answer > 0) return true;
    long k = -answer;  // the k-th poll answered Cancel
    if (lead != 0 && k == 1) return false;
    long j = k - lead;  // 1-based among the pairs, then the trail
    if (j > 2 * pairs || j % 2 == 1) return false;
    lead = 0;  // a trial poll: go on after it with the next pattern's walk poll
    pairs -= j / 2;
  }
  return true;
}

Prefilter g_prefilter;
std::vector<uint32_t> g_candidates;

bool FilteredWalk(ea_t address, bool& result) {
  g_prefilter.Sync();
  // Bytes read ahead at an earlier call may have been written since.
  g_prefilter.Forget();
  const size_t n = g_prefilter.size();
  g_prefilter.Candidates(address, g_candidates);
  long lead = 1;  // the poll before the walk
  size_t next = 0;
  size_t c = 0;
  for (;;) {
    while (c < g_candidates.size() && g_candidates[c] < next) ++c;
    if (c == g_candidates.size()) break;
    const size_t i = g_candidates[c];
    if (!MakeOwedPolls(lead, static_cast<long>(i - next), 1)) {
      HideWaitBox();
      return false;
    }
    lead = 0;
    const CPattern& pattern = g_prefilter.pattern(i);
    if (TryPattern(address, pattern) != BADADDR) {
      ShowMessage("Pattern %s found at %X\n", pattern.NameText().c_str(), address);
      result = true;
    }
    next = i + 1;
    // The trial may have written anywhere: look at the bytes again.
    g_prefilter.Forget();
    g_prefilter.Candidates(address, g_candidates);
    c = 0;
  }
  g_prefilter.Forget();
  if (!MakeOwedPolls(lead, static_cast<long>(n - next), 0)) {
    HideWaitBox();
    return false;
  }
  return true;
}

// ---- the range ---------------------------------------------------------------
//
// Over a range, the plain loop polls before every address and CleanAddress
// polls before its walk and twice per pattern. Where no trial runs, those
// polls are all the address does that anyone sees, so CleanAddressRange owes
// them, address after address, and makes them in one request per stretch.
// The prefilter's scan (NextCandidate) finds the next address with a pattern
// to run; the idle addresses before it owe their polls as one run. A record
// says which polls each of its addresses owes, in their order: the range
// loop's (lead), the one before the walk (walk), a walk and a trial poll per
// skipped pattern (pairs), and the walk poll of the pattern about to run
// (trail). When the k-th poll of a request answers Cancel, the record that
// owes it says how the plain loop would have acted on it:
//  - the range loop's poll: the wait box is hidden and the range ends;
//  - a walk poll: the wait box is hidden, that address's CleanAddress ends,
//    and the polls from the next address on are still owed;
//  - a trial poll: that (skipped) trial is refused, and the polls after it
//    are still owed.
// Example: two patterns, none a candidate at A or A+1. The plain loop polls
// R(A) W(A) W0 T0 W1 T1 R(A+1) W(A+1) W0 T0 W1 T1; CleanAddressRange asks
// for these twelve in one request. A Cancel at the 4th (T0 of A) refuses a
// trial that was skipped anyway, so the remaining eight are asked for again;
// if the first of them (W1 of A) answers Cancel as well, the wait box is
// hidden and the request after that starts with R(A+1).

// The polls of count addresses in a row from address, each the same: idle
// addresses with no pattern to run come in runs, the others one by one.
struct Owed {
  ea_t address;
  uint32_t count;
  uint32_t pairs;
  uint8_t lead;
  uint8_t walk;
  uint8_t trail;
  long Each() const { return long{lead} + walk + 2 * long{pairs} + trail; }
  long Polls() const { return long{count} * Each(); }
};

// Stretches end after this many addresses, so that a Cancel is seen soon.
constexpr uint32_t kStretch = 1024;

enum class Flushed { Done, EndedWalk, Leave };

class OwedPolls {
 public:
  // A stretch has at most kStretch records with addresses, the free slot,
  // and the record that follows a trial: pushes never allocate.
  void Reserve() { owed_.reserve(kStretch + 4); }
  void Reset() {
    // Slot 0 stays free: a trial poll that answers Cancel inside a run
    // leaves the rest of its address in front of the rest of the run.
    owed_.assign(1, Owed{});
    head_ = 1;
    total_ = 0;
    addresses_ = 0;
  }
  bool Full() const { return addresses_ >= kStretch; }
  // The records of one address: a new one after each trial that ran there.
  Owed* Push(ea_t address, uint8_t lead) {
    owed_.push_back(Owed{address, 1, 0, lead, 0, 0});
    total_ += lead;
    addresses_ += lead;
    return &owed_.back();
  }
  // count idle addresses from address: each a range loop's poll, the walk's
  // and a walk and a trial poll for each of pairs patterns.
  void PushIdle(ea_t address, uint32_t count, uint32_t pairs) {
    owed_.push_back(Owed{address, count, pairs, 1, 1, 0});
    total_ += owed_.back().Polls();
    addresses_ += count;
  }
  void AddWalk(Owed& o) {
    o.walk = 1;
    total_ += 1;
  }
  void AddPairs(Owed& o, uint32_t pairs) {
    o.pairs += pairs;
    total_ += 2 * long{pairs};
  }
  void AddTrail(Owed& o) {
    o.trail = 1;
    total_ += 1;
  }

  // Makes every owed poll, acting on each Cancel as the plain loop would.
  // EndedWalk: a walk poll of the address walking answered Cancel (walking
  // is null between addresses). single is set when the host does not know
  // the batched request; the polls are then made one by one.
  Flushed Flush(bool& single, const ea_t* walking) {
    while (total_ > 0) {
      long answer = static_cast<long>(callui(ui_wasbreak_n, total_));
      if (answer > total_ || answer < -total_) {
        // Not an answer to this request: made as if the host did not know it.
        answer = 0;
      }
      if (answer == 0) {
        single = true;
        answer = total_;
        for (long k = 1; k <= total_; ++k) {
          if (IsCancelled()) {
            answer = -k;
            break;
          }
        }
      }
      if (answer > 0) break;
      long k = -answer;  // the k-th poll answered Cancel
      size_t r = head_;
      while (k > owed_[r].Polls()) k -= owed_[r++].Polls();
      for (size_t q = head_; q < r; ++q) total_ -= owed_[q].Polls();
      head_ = r;
      Owed& o = owed_[r];
      const long each = o.Each();
      const uint32_t at = static_cast<uint32_t>((k - 1) / each);  // which address of the record
      const ea_t address = o.address + at;
      k -= long{at} * each;
      if (o.lead && k == 1) {
        HideWaitBox();
        Reset();
        return Flushed::Leave;
      }
      const long j = k - o.lead - o.walk;  // 1-based among the pairs, then the trail
      total_ -= long{at} * each + k;       // the polls made
      const uint32_t rest = o.count - at - 1;
      if (j <= 0 || j > 2 * long{o.pairs} || j % 2 == 1) {
        // A walk poll: that address's CleanAddress ends.
        HideWaitBox();
        if (walking && address == *walking) {
          Reset();
          return Flushed::EndedWalk;
        }
        total_ -= each - k;  // the polls of that address not made
        o.address = address + 1;
        o.count = rest;
      } else {
        // A trial poll: the skipped trial is refused; on with the next
        // pattern of that address, then the rest of the record.
        const Owed left{address, 1, o.pairs - static_cast<uint32_t>(j / 2), 0, 0, o.trail};
        if (rest == 0) {
          o = left;
        } else {
          // Only a run (from slot 1 on) has a rest; the slot before it is free.
          o.address = address + 1;
          o.count = rest;
          owed_[r - 1] = left;
          head_ = r - 1;
        }
      }
    }
    Reset();
    return Flushed::Done;
  }

 private:
  std::vector<Owed> owed_;
  size_t head_ = 1;
  long total_ = 0;
  uint32_t addresses_ = 0;
};

OwedPolls g_owed;

void PlainRange(ea_t address, ea_t end) {
  for (; address < end; ++address) {
    if (IsCancelled()) {
      HideWaitBox();
      break;
    }
    CleanAddress(address);
  }
}

// The walk of CleanAddress at one address, its walk poll already owed in
// owed. Runs the candidates' trials, each after the polls owed before it.
// False when a Cancel of a range loop's poll ends the range.
bool BatchedWalk(ea_t address, Owed* owed, bool& single) {
  const size_t n = g_prefilter.size();
  size_t next = 0;
  size_t c = 0;
  g_prefilter.Candidates(address, g_candidates);
  for (;;) {
    while (c < g_candidates.size() && g_candidates[c] < next) ++c;
    if (c == g_candidates.size()) {
      g_owed.AddPairs(*owed, static_cast<uint32_t>(n - next));
      return true;
    }
    const size_t i = g_candidates[c];
    g_owed.AddPairs(*owed, static_cast<uint32_t>(i - next));
    g_owed.AddTrail(*owed);
    switch (g_owed.Flush(single, &address)) {
      case Flushed::Leave:
        return false;
      case Flushed::EndedWalk:
        return true;
      case Flushed::Done:
        break;
    }
    const CPattern& pattern = g_prefilter.pattern(i);
    try {
      if (TryPattern(address, pattern) != BADADDR)
        ShowMessage("Pattern %s found at %X\n", pattern.NameText().c_str(), address);
    } catch (...) {
      g_prefilter.Forget();
      ShowMessage("Internal plugin error at: %X\n", address);
      return true;
    }
    // The trial may have written anywhere: look at the bytes again.
    g_prefilter.Forget();
    owed = g_owed.Push(address, 0);
    next = i + 1;
    g_prefilter.Candidates(address, g_candidates);
    c = 0;
  }
}

// The range with owed polls. True when the range is done: its end reached,
// or a Cancel of the range loop's poll. False, with address at the next
// address to clean, when the host turned out not to know the batched
// request: the plain loop goes on from there.
bool BatchedRange(ea_t& address, ea_t end) {
  bool single = false;
  const bool skipNonCode = SwitchSet(SkipNonCode);
  const uint32_t n = static_cast<uint32_t>(g_prefilter.size());
  while (address < end) {
    bool walk = true;
    if (!skipNonCode) {
      // The addresses up to the next one with a pattern to run owe their
      // polls as one run.
      const ea_t limit = end - address > kStretch ? address + kStretch : end;
      const ea_t hit = g_prefilter.NextCandidate(address, limit);
      if (hit != address) {
        g_owed.PushIdle(address, hit - address, n);
        address = hit;
      }
      walk = hit != limit;
    }
    if (walk) {
      const ea_t at = address++;
      Owed* owed = g_owed.Push(at, 1);
      if (!skipNonCode || InCode(at)) {
        g_owed.AddWalk(*owed);
        if (!BatchedWalk(at, owed, single)) return true;
      }
    }
    if (g_owed.Full() || single) {
      if (g_owed.Flush(single, nullptr) == Flushed::Leave) return true;
      if (single) return false;
    }
  }
  g_owed.Flush(single, nullptr);
  return true;
}

}  // namespace

void CleanAddressRange(ea_t start, ea_t end) {
  ea_t address = start;
  if (address < end && PrefilterEnabled && !SwitchSet(DebugMode)) {
    try {
      g_prefilter.Sync();
      g_candidates.reserve(g_prefilter.size());
      g_owed.Reserve();
    } catch (...) {
      // Where CleanAddress's own walk would have met the failure: after the
      // range loop's poll and the code test, before any poll of its own.
      if (IsCancelled()) {
        HideWaitBox();
        return;
      }
      if (!SwitchSet(SkipNonCode) || InCode(address))
        ShowMessage("Internal plugin error at: %X\n", address);
      PlainRange(address + 1, end);
      return;
    }
    g_prefilter.Forget();
    g_owed.Reset();
    const bool done = BatchedRange(address, end);
    g_prefilter.Forget();
    g_owed.Reset();
    if (done) return;
  }
  PlainRange(address, end);
}

bool CleanAddress(ea_t address) {
  bool result = false;
  try {
    if (SwitchSet(SkipNonCode) && !InCode(address)) return false;
    // Debug lines are made for every pattern, and a refused trial prints a
    // message: then every trial is made as it is.
    if (PrefilterEnabled && !SwitchSet(DebugMode) && TrialDepth <= kMaxTrialDepth) {
      if (!FilteredWalk(address, result)) return false;
    } else {
      if (IsCancelled()) {
        HideWaitBox();
        return false;
      }
      if (!PlainWalk(address, result)) return false;
    }
  } catch (...) {
    ShowMessage("Internal plugin error at: %X\n", address);
    return false;
  }
  return result;
}

ea_t TryPattern(ea_t address, const CPattern& pattern) {
  if (IsCancelled()) return BADADDR;
  if (TrialDepth > kMaxTrialDepth) {
    ShowMessage("Error: too deep recursion for pattern: %s\n", pattern.NameText().c_str());
    return BADADDR;
  }
  VarMap& vars = VarMapForLevel(TrialDepth);
  DepthGuard depth;
  const std::string& search = pattern.SearchText();
  if (search.empty()) return BADADDR;
  ea_t result = MatchPattern(address, search.c_str(), &vars);
  if (result == BADADDR) return BADADDR;
  const std::string& replace = pattern.ReplaceText();
  if (!replace.empty()) ReplacePattern(address, replace.c_str(), vars);
  return result;
}
