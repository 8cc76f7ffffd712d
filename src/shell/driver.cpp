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

}  // namespace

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
