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
// Over a range, a trial's own poll goes with the polls owed before it, and a
// pure trial is not run at all: its search text is byte tokens alone and it
// has no replace text, so all it does is poll, compare bytes and, when they
// match, show its found line. Its bytes are compared before its polls are
// made (or the prefilter saw them match). One that fails owes its polls as
// a skipped pattern does; one that matches sends its found line to the host
// with the owed polls in one request (ui_wasbreak_n_msg), which shows it
// only when none of them answers Cancel: one host call per match.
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

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/matcher.h"
#include "engine/owed_polls.h"
#include "engine/prefilter.h"
#include "engine/run_state.h"
#include "engine/syntax.h"
#include "engine/unheld.h"
#include "engine/var_map.h"
#include "engine/writer.h"
#include "host/callui.h"
#include "output/limits.h"
#include "output/messages.h"
#include "output/options.h"
#include "output/texts.h"
#include "rules/rule_base.h"

namespace dravlen {

int32_t TrialDepth = 0;

namespace {

// The run's map for a nesting level, emptied.
VarMap& VarMapForLevel(int32_t level) {
  auto& maps = CurrentRun().var_maps;
  if (static_cast<size_t>(level) >= maps.size()) maps.resize(static_cast<size_t>(level) + 1);
  auto& slot = maps[static_cast<size_t>(level)];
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
  char(&line)[kTextBufferSize] = CurrentRun().line;
  qsnprintf(line, sizeof line, texts::kTryingPattern, pattern.GetName().c_str(), address);
  // The finished line is text, never a format: a "%" in a name stays as it is.
  DebugText(line);
}

// The found line, texts::kPatternFound with its name and address written in
// by hand: over a range it is shown at every match, and a format read by the
// host costs more than the match itself. The host gets the finished line as
// text, so the output window shows what the format would have made.
constexpr std::string_view kFound = texts::kPatternFound;
// The position of the n-th "%" of the format, or its length when it has fewer.
constexpr size_t FoundPercent(int n) {
  size_t i = 0;
  for (; texts::kPatternFound[i] != '\0'; ++i)
    if (texts::kPatternFound[i] == '%' && n-- == 0) return i;
  return i;
}
constexpr size_t kFoundName = FoundPercent(0);
constexpr size_t kFoundAddress = FoundPercent(1);
static_assert(texts::kPatternFound[kFoundName] == '%' &&
                  texts::kPatternFound[kFoundName + 1] == 's' &&
                  texts::kPatternFound[kFoundAddress] == '%' &&
                  texts::kPatternFound[kFoundAddress + 1] == 'X' &&
                  FoundPercent(2) == sizeof texts::kPatternFound - 1,
              "the found line is made by hand for one name and one address, in that order");

// The found line up to its address: "Pattern <name> found at ".
std::string FoundHead(const CPattern& pattern) {
  std::string head(kFound.substr(0, kFoundName));
  head.append(pattern.GetName().c_str());  // up to a NUL, as %s reads it
  head.append(kFound.substr(kFoundName + 2, kFoundAddress - kFoundName - 2));
  return head;
}

// The found line of the pattern whose FoundHead is head, written into the
// run's buffer, which only grows: a match allocates nothing.
const char* FoundText(std::string_view head, ea_t address) {
  constexpr std::string_view kTail = kFound.substr(kFoundAddress + 2);
  char digits[2 * sizeof(ea_t)];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = "0123456789ABCDEF"[address & 0xF];
    address >>= 4;
  } while (address != 0);
  const size_t count = static_cast<size_t>(end - p);
  std::string& line = CurrentRun().found_line;
  const size_t length = head.size() + count + kTail.size();
  if (line.size() <= length) line.resize(length + 1);
  char* out = line.data();
  std::memcpy(out, head.data(), head.size());
  std::memcpy(out + head.size(), p, count);
  std::memcpy(out + head.size() + count, kTail.data(), kTail.size());
  out[length] = '\0';
  return out;
}

void FoundLine(std::string_view head, ea_t address) {
  ShowMessage("%s", FoundText(head, address));
}

// ---- the walk ----------------------------------------------------------------
//
// One walk serves every caller. The patterns it tries come from a source:
// every pattern in table order, or only the prefilter's candidates. The
// Cancel polls of the patterns it skips come from a poll policy: made before
// the next trial that runs (one address at a time), or owed across the
// addresses of a range (engine/owed_polls.h).

// The patterns of PatternTable in table order.
const std::vector<const CPattern*>& TableOrder(RunState& run) {
  if (!run.order_built || run.order_version != PatternTable.Version()) {
    run.order_built = false;
    run.order.clear();
    PatternTable.ForEach([&](const std::string&, std::unique_ptr<CPattern>& pattern) {
      run.order.push_back(pattern.get());
    });
    run.order_version = PatternTable.Version();
    run.order_built = true;
  }
  return run.order;
}

// What a walk's trial needs to know of each pattern, in table order, built
// with the order: the found line's head, and whether the trial's outcome
// follows from its leading byte tokens alone (a search text of nothing
// else, no replace text: such a trial only compares bytes, and matches
// when they all match).
const std::vector<TrialFacts>& FactsInOrder(RunState& run) {
  const std::vector<const CPattern*>& order = TableOrder(run);
  if (!run.facts_built || run.facts_version != run.order_version) {
    run.facts_built = false;
    run.facts.clear();
    for (const CPattern* pattern : order) {
      TrialFacts facts;
      facts.pattern = pattern;
      facts.found_head = FoundHead(*pattern);
      const char* text = pattern->GetSearch().c_str();
      const uint32_t length = static_cast<uint32_t>(std::strlen(text));
      uint32_t pos = 0, tokens = 0;
      uint8_t value = 0, mask = 0;
      while (uint32_t taken = ReadByteToken(text + pos, value, mask)) {
        pos += taken;
        ++tokens;
        if (facts.value.size() < kForeseenBytes) {
          facts.value.push_back(value);
          facts.mask.push_back(mask);
        }
      }
      facts.bytes_only = length > 0 && pos == length;
      facts.tokens = tokens;
      run.facts.push_back(std::move(facts));
    }
    // Room for the longest found line, so that a match allocates nothing.
    size_t longest = 0;
    for (const TrialFacts& facts : run.facts) longest = std::max(longest, facts.found_head.size());
    if (run.found_line.size() < longest + kFound.size() + 2 * sizeof(ea_t))
      run.found_line.resize(longest + kFound.size() + 2 * sizeof(ea_t));
    run.facts_version = run.order_version;
    run.facts_built = true;
  }
  return run.facts;
}

// TryPattern, for a pattern whose leading byte tokens the caller has seen
// match at address (MatchPattern's leadingMatched). polled: the caller has
// made the trial's Cancel poll, which did not answer Cancel. facts: the
// pattern's, or nullptr.
ea_t RunTrial(ea_t address, const CPattern& pattern, bool leadingMatched, bool polled,
              const TrialFacts* facts);

// The patterns a walk tries at one address, as indices in table order.
class TrialSource {
 public:
  // filtered: only the prefilter's candidates, the prefilter already synced.
  TrialSource(RunState& run, ea_t address, bool filtered)
      : run_(run), address_(address), filtered_(filtered), facts_(FactsInOrder(run)) {
    size_ = static_cast<uint32_t>(filtered_ ? run_.prefilter.size() : facts_.size());
  }
  uint32_t size() const { return size_; }
  // The first pattern from next on to try, or size().
  uint32_t Next(uint32_t next) { return filtered_ ? run_.prefilter.Next(address_, next) : next; }
  const CPattern& pattern(uint32_t i) const {
    return filtered_ ? run_.prefilter.pattern(i) : *run_.order[i];
  }
  // The facts of pattern i, or nullptr when the filter's table order is not
  // the walk's.
  const TrialFacts* facts(uint32_t i) const {
    return i < facts_.size() && facts_[i].pattern == &pattern(i) ? &facts_[i] : nullptr;
  }
  // Whether the last answer of Next was seen to match all its leading byte
  // tokens here.
  bool LeadingMatched() const { return filtered_ && run_.prefilter.LeadingMatched(); }
  // After a trial, which may have written anywhere: if it wrote, look at
  // the bytes again.
  void Refresh() {
    if (filtered_) run_.prefilter.AfterTrial();
  }

 private:
  RunState& run_;
  ea_t address_;
  bool filtered_;
  const std::vector<TrialFacts>& facts_;
  uint32_t size_ = 0;
};

// The answer of a walk's polls before a trial: the walk ends, the trial is
// refused (its own poll answered Cancel), it runs, its own poll made
// (Polled) or still to make (Unpolled), or its found line was shown with
// the polls (Shown: the trial's outcome was known, see KnownMatch).
enum class Before { End, Refuse, Polled, Unpolled, Shown };

// Whether a trial of the pattern does nothing but compare bytes: a search
// text of byte tokens alone, no replace text, and a trial that TryPattern
// does not refuse for its depth. Such a trial has no effect but its polls
// and, when it matches, the found line.
bool PureTrial(const TrialFacts* facts, const CPattern& pattern) {
  return facts && facts->bytes_only && pattern.GetReplace().empty() && TrialDepth <= kMaxTrialDepth;
}

// Whether the trial of a pattern at an address is known to match, and to do
// nothing else: a pure trial whose bytes the filter saw match.
bool KnownMatch(const TrialFacts* facts, const CPattern& pattern, bool leadingMatched) {
  return leadingMatched && PureTrial(facts, pattern);
}

// The outcome of a pure trial at address, read before its polls are made
// (reading shows nothing): whether its bytes match; Unknown when its text
// has more tokens than are kept.
enum class Foreseen { Unknown, Fails, Matches };
Foreseen Foresee(const TrialFacts& facts, ea_t address) {
  const size_t n = facts.tokens;
  if (n > facts.value.size()) return Foreseen::Unknown;
  uint8_t bytes[kForeseenBytes];
  get_many_bytes(address, bytes, n);
  for (size_t k = 0; k < n; ++k)
    if ((bytes[k] & facts.mask[k]) != facts.value[k]) return Foreseen::Fails;
  return Foreseen::Matches;
}

// The polls of one address's walk, made as they fall due: before each trial
// that runs, the poll before the walk (first time only), a walk and a trial
// poll for each pattern skipped since the last trial, and the walk poll of
// the pattern about to run; at the end, the polls of the patterns skipped
// after the last trial. A Cancel of a walk poll hides the wait box and ends
// the walk.
class AddressPolls {
 public:
  // Found lines go with the polls only over a range.
  static constexpr bool kLines = false;
  Before BeforeTrial(ea_t, uint32_t skipped, const char*) {
    return Make(skipped, 1) ? Before::Unpolled : Before::End;
  }
  void AfterTrial(ea_t) {}
  bool AtEnd(uint32_t skipped) { return Make(skipped, 0); }

 private:
  bool Make(uint32_t skipped, long trail) {
    const bool going = MakeOwedPolls(lead_, static_cast<long>(skipped), trail);
    lead_ = 0;
    if (!going) HideWaitBox();
    return going;
  }
  long lead_ = 1;
};

// Tries the patterns of source at address, each after the polls that polls
// makes due, with a debug line before each trial. False when a Cancel ended
// the walk.
//
// Over a range (Polls::kLines), the outcome of a pure trial is known before
// its polls: one that fails is only its walk and trial polls, as a skipped
// pattern's, and stays owed with them; one that matches is only those polls
// and its found line, which go to the host together.
template <typename Polls>
bool WalkTrials(ea_t address, TrialSource& source, Polls& polls, bool& result) {
  const uint32_t n = source.size();
  // The first pattern whose polls are not made or owed yet.
  uint32_t next = 0;
  for (uint32_t i = source.Next(0); i != n; i = source.Next(i + 1)) {
    const CPattern& pattern = source.pattern(i);
    const TrialFacts* facts = source.facts(i);
    const char* line = nullptr;
    if constexpr (Polls::kLines) {
      if (PureTrial(facts, pattern)) {
        const Foreseen outcome =
            source.LeadingMatched() ? Foreseen::Matches : Foresee(*facts, address);
        if (outcome == Foreseen::Fails) continue;
        if (outcome == Foreseen::Matches) line = FoundText(facts->found_head, address);
      }
    }
    const Before before = polls.BeforeTrial(address, i - next, line);
    if (before == Before::End) return false;
    next = i + 1;
    if (before == Before::Shown) result = true;
    if (before == Before::Refuse || before == Before::Shown) {
      polls.AfterTrial(address);
      continue;
    }
    TryingLine(pattern, address);
    if (RunTrial(address, pattern, source.LeadingMatched(), before == Before::Polled, facts) !=
        BADADDR) {
      FoundLine(facts ? std::string_view(facts->found_head) : FoundHead(pattern), address);
      result = true;
    }
    source.Refresh();
    polls.AfterTrial(address);
  }
  return polls.AtEnd(n - next);
}

// ---- the range ---------------------------------------------------------------
//
// Over a range, the polls of addresses where no trial runs are owed and made
// in one request per stretch (engine/owed_polls.h).

void PlainRange(ea_t address, ea_t end) {
  for (; address < end; ++address) {
    if (IsCancelled()) {
      HideWaitBox();
      break;
    }
    CleanAddress(address);
  }
}

// The polls of the addresses of a range, owed until a trial runs or the
// stretch is full. owed is the record of the address walking, its walk poll
// already owed. A Cancel of a range loop's poll ends the range (leave).
class RangePolls {
 public:
  RangePolls(OwedPolls& polls, Owed* owed, bool& single)
      : polls_(polls), owed_(owed), single_(single) {}
  static constexpr bool kLines = true;
  Before BeforeTrial(ea_t address, uint32_t skipped, const char* line) {
    polls_.AddPairs(*owed_, skipped);
    polls_.AddTrail(*owed_);
    polls_.AddTrial(*owed_);
    switch (polls_.Flush(single_, &address, line)) {
      case Flushed::Leave:
        leave = true;
        return Before::End;
      case Flushed::EndedWalk:
        return Before::End;
      case Flushed::Refused:
        return Before::Refuse;
      case Flushed::Done:
        break;
    }
    return line ? Before::Shown : Before::Polled;
  }
  void AfterTrial(ea_t address) { owed_ = polls_.Push(address, 0); }
  bool AtEnd(uint32_t skipped) {
    polls_.AddPairs(*owed_, skipped);
    return true;
  }

  bool leave = false;

 private:
  OwedPolls& polls_;
  Owed* owed_;
  bool& single_;
};

// The walk of CleanAddress at one address of a range, its walk poll already
// owed in owed. False when a Cancel of a range loop's poll ends the range.
bool RangeWalk(RunState& run, ea_t address, Owed* owed, bool& single) {
  RangePolls polls(run.owed, owed, single);
  bool result = false;
  try {
    TrialSource source(run, address, true);
    WalkTrials(address, source, polls, result);
  } catch (...) {
    run.prefilter.Forget();
    ShowMessage(texts::kInternalErrorAt, address);
  }
  return !polls.leave;
}

// The end of the stretch from address on whose addresses owe their polls
// and nothing else because no segment holds them; address itself when it
// is held or nothing can be skipped. With "Skip non-code bytes" such an
// address is not code, so its walk never starts; otherwise every pattern's
// trial must be proven to do nothing there (engine/unheld.h), for the
// reach of bytes that the proofs read: the last few addresses before a held
// one are walked.
ea_t UnheldUntil(ea_t address, ea_t end, bool skipNonCode, int reach) {
  if (!skipNonCode && reach == 0) return address;
  if (isEnabled(address)) return address;
  const ea_t next = nextaddr(address);
  // Past the last segment the cursor would go round to address 0.
  uint64_t stop = next == BADADDR ? uint64_t{1} << 32 : next;
  if (!skipNonCode) stop = stop > static_cast<uint64_t>(reach - 1) ? stop - (reach - 1) : 0;
  stop = std::min<uint64_t>(stop, end);
  return stop > address ? static_cast<ea_t>(stop) : address;
}

// The range with owed polls. True when the range is done: its end reached,
// or a Cancel of the range loop's poll. False, with address at the next
// address to clean, when the host turned out not to know the batched
// request: the plain loop goes on from there. reach: RuleBaseUnheldReach().
bool BatchedRange(RunState& run, ea_t& address, ea_t end, int reach) {
  bool single = false;
  const bool skipNonCode = SwitchSet(SkipNonCode);
  const uint32_t n = static_cast<uint32_t>(run.prefilter.size());
  while (address < end) {
    bool walk = true;
    if (const ea_t unheld = UnheldUntil(address, end, skipNonCode, reach); unheld != address) {
      const ea_t stop = unheld - address > kStretch ? address + kStretch : unheld;
      run.owed.PushIdle(address, stop - address, skipNonCode ? 0 : n, !skipNonCode);
      address = stop;
      walk = false;
    } else if (!skipNonCode) {
      // The addresses up to the next one with a pattern to run owe their
      // polls as one run.
      const ea_t limit = end - address > kStretch ? address + kStretch : end;
      const ea_t hit = run.prefilter.NextCandidate(address, limit, end);
      if (hit != address) {
        run.owed.PushIdle(address, hit - address, n);
        address = hit;
      }
      walk = hit != limit;
    }
    if (walk) {
      const ea_t at = address++;
      Owed* owed = run.owed.Push(at, 1);
      if (!skipNonCode || InCode(at)) {
        run.owed.AddWalk(*owed);
        if (!RangeWalk(run, at, owed, single)) return true;
      }
    }
    if (run.owed.Full() || single) {
      if (run.owed.Flush(single, nullptr) == Flushed::Leave) return true;
      if (single) return false;
    }
  }
  run.owed.Flush(single, nullptr);
  return true;
}

}  // namespace

void CleanAddressRange(ea_t start, ea_t end) {
  RunState& run = CurrentRun();
  ea_t address = start;
  if (address < end && run.prefilter_enabled && !SwitchSet(DebugMode)) {
    int reach = 0;
    try {
      run.prefilter.Sync();
      run.owed.Reserve();
      reach = RuleBaseUnheldReach();
    } catch (...) {
      // Where CleanAddress's own walk would have met the failure: after the
      // range loop's poll and the code test, before any poll of its own.
      if (IsCancelled()) {
        HideWaitBox();
        return;
      }
      if (!SwitchSet(SkipNonCode) || InCode(address)) ShowMessage(texts::kInternalErrorAt, address);
      PlainRange(address + 1, end);
      return;
    }
    run.prefilter.Forget();
    run.owed.Reset();
    const bool done = BatchedRange(run, address, end, reach);
    run.prefilter.Forget();
    run.owed.Reset();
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
    RunState& run = CurrentRun();
    const bool filtered =
        run.prefilter_enabled && !SwitchSet(DebugMode) && TrialDepth <= kMaxTrialDepth;
    if (filtered) {
      run.prefilter.Sync();
      // Bytes read ahead at an earlier call may have been written since.
      run.prefilter.Forget();
    }
    TrialSource source(run, address, filtered);
    AddressPolls polls;
    const bool going = WalkTrials(address, source, polls, result);
    if (filtered) run.prefilter.Forget();
    if (!going) return false;
  } catch (...) {
    ShowMessage(texts::kInternalErrorAt, address);
    return false;
  }
  return result;
}

ea_t TryPattern(ea_t address, const CPattern& pattern) {
  return RunTrial(address, pattern, false, false, nullptr);
}

namespace {

ea_t RunTrial(ea_t address, const CPattern& pattern, bool leadingMatched, bool polled,
              const TrialFacts* facts) {
  if (!polled && IsCancelled()) return BADADDR;
  if (TrialDepth > kMaxTrialDepth) {
    ShowMessage(texts::kTooDeepPattern, pattern.GetName().c_str());
    return BADADDR;
  }
  // What MatchPattern would make of a trial known to match, with no one to
  // read its map.
  if (KnownMatch(facts, pattern, leadingMatched)) return static_cast<ea_t>(address + facts->tokens);
  VarMap& vars = VarMapForLevel(TrialDepth);
  DepthGuard depth;
  const std::string& search = pattern.GetSearch();
  if (search.empty()) return BADADDR;
  ea_t result = MatchPattern(address, search.c_str(), &vars, leadingMatched);
  if (result == BADADDR) return BADADDR;
  const std::string& replace = pattern.GetReplace();
  if (!replace.empty()) ReplacePattern(address, replace.c_str(), vars);
  return result;
}

}  // namespace

}  // namespace dravlen
