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
#include "engine/cleaner.h"

#include <memory>
#include <vector>

#include "engine/limits.h"
#include "engine/matcher.h"
#include "engine/owed_polls.h"
#include "engine/prefilter.h"
#include "engine/var_map.h"
#include "engine/writer.h"
#include "host/callui.h"
#include "output/messages.h"
#include "output/options.h"
#include "rules/rule_base.h"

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

Prefilter g_prefilter;

bool FilteredWalk(ea_t address, bool& result) {
  g_prefilter.Sync();
  // Bytes read ahead at an earlier call may have been written since.
  g_prefilter.Forget();
  const uint32_t n = static_cast<uint32_t>(g_prefilter.size());
  long lead = 1;  // the poll before the walk
  uint32_t next = 0;
  for (uint32_t i; (i = g_prefilter.Next(address, next)) < n; next = i + 1) {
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
    // The trial may have written anywhere: look at the bytes again.
    g_prefilter.Forget();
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
// Over a range, the polls of addresses where no trial runs are owed and made
// in one request per stretch (engine/owed_polls.h).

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
  const uint32_t n = static_cast<uint32_t>(g_prefilter.size());
  uint32_t next = 0;
  for (;;) {
    const uint32_t i = g_prefilter.Next(address, next);
    if (i == n) {
      g_owed.AddPairs(*owed, n - next);
      return true;
    }
    g_owed.AddPairs(*owed, i - next);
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
