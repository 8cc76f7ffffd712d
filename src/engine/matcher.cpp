// The search matcher.
//
// A search text is interpreted, never compiled: at every trial it is scanned
// from its first character, and each token acts at once on the cursor, the
// trial's VarMap and, for comments and applied patterns, on the database. The
// order matters: a syntax error shows only when the scan reaches it, and what
// the tokens before a mismatch did (comments set, patterns applied) stays.
//
// Worked example. The database holds at 0x1000
//     EB 02 CC CC 8B 45 08
// (a short jump over two filler bytes, then mov eax, [ebp+8]), the group
// "jmp" holds the one search text "EB --", and the search text is
//     -f[jmp]8B:F8[d:2]-=[d-0x845]
// - "-f[jmp]": the group's text matches EB 02 at 0x1000; the host makes the
//   instruction there and its jump target 0x1004 is the next place to look.
//   At 0x1004 nothing of the group matches, so the skip stops: one
//   instruction skipped, the cursor is 0x1004.
// - "8B:F8": 0x8B & 0xF8 == 0x8B & 0xF8, so the byte matches; cursor 0x1005.
// - "[d:2]": the word at 0x1005 is 0x0845, stored under d; cursor 0x1007.
// - "-=[d-0x845]": written into the host's evaluator as "0x845-0x845", which
//   is 0, so the check fails and MatchPattern returns BADADDR. Nothing is
//   undone: the instruction the host made at 0x1000 stays.
// With "-=[d-0x844]" instead the search matches and returns 0x1007, with
// "Begin" 0x1000, "End" 0x1007 and d 0x845 in the map for the replace text.
#include "engine/matcher.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cleaner.h"
#include "engine/expr.h"
#include "engine/run_state.h"
#include "engine/search_cache.h"
#include "engine/syntax.h"
#include "engine/writer.h"
#include "output/limits.h"
#include "output/messages.h"
#include "output/texts.h"
#include "rules/rule_base.h"

namespace dravlen {

namespace {

bool IsSearchDirective(char d, bool withVars) {
  switch (d) {
    case 'c':
    case 'C':
    case 'i':
      return true;
    case 'j':
    case 'J':
    case 'f':
    case 'F':
    case 'p':
    case 'P':
    case 'a':
    case 'A':
    case 's':
    case 'g':
    case 'm':
    case '=':
      return withVars;
    default:
      return false;
  }
}

// [name:width], p at the "[": stores the value read at cursor under name.
// Raises std::logic_error when the inner text yields no name.
uint32_t ReadVar(ea_t cursor, const char* p, int32_t& width, VarMap& vars);
// -p, -P, -a, -A, p after the directive. Moves cursor past the applied matches.
bool ApplyPatterns(ea_t& cursor, bool repeat, const char* p, uint32_t& consumed);
// Where the instruction at address leads when one of texts recognises it, or BADADDR.
ea_t TestGroup(ea_t address, const std::vector<std::string>& texts);
ea_t TestSearchText(ea_t address, const std::string& text);

}  // namespace

namespace {

constexpr uint32_t kBeginHash = NameMap<uint32_t>::Hash("Begin");
constexpr uint32_t kCurrentHash = NameMap<uint32_t>::Hash("Current");
constexpr uint32_t kEndHash = NameMap<uint32_t>::Hash("End");

// Whether the bytes from address match the leading byte tokens. The first
// byte is read alone, so a trial that fails there (most of them, when every
// pattern is tried) reads one byte; the rest are read in one request.
bool MatchLeading(ea_t address, const SearchCache::Leading& leading) {
  const size_t n = leading.value.size();
  const uint8_t* value = leading.value.data();
  const uint8_t* mask = leading.mask.data();
  if ((get_byte(address) & mask[0]) != value[0]) return false;
  uint8_t bytes[64];
  for (size_t k = 1; k < n;) {
    const size_t count = n - k < sizeof bytes ? n - k : sizeof bytes;
    get_many_bytes(static_cast<ea_t>(address + k), bytes, count);
    for (size_t i = 0; i < count; ++i, ++k)
      if ((bytes[i] & mask[k]) != value[k]) return false;
  }
  return true;
}

}  // namespace

ea_t MatchPattern(ea_t address, const char* text, VarMap* vars, bool leadingMatched) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  // The leading byte tokens at once. They only read bytes, so a mismatch
  // among them shows nothing but the failure; the map of a failed trial is
  // never read. "Current" is set at every token to where it starts: after
  // them, at the last one.
  const SearchCache::Leading& leading = CurrentRun().searches.Get(text, length);
  const uint32_t leadingTokens = static_cast<uint32_t>(leading.value.size());
  if (leadingTokens > 0 && !leadingMatched && !MatchLeading(address, leading)) return BADADDR;
  ea_t cursor = static_cast<ea_t>(address + leadingTokens);
  uint32_t pos = leading.rest;
  // The slot of "Current": the same entry from its first setting on.
  size_t current = 0;
  bool currentSet = false;
  if (vars) {
    vars->Clear();
    vars->Set("Begin", kBeginHash, address);
    if (leadingTokens > 0) {
      current = vars->Set("Current", kCurrentHash, static_cast<ea_t>(cursor - 1));
      currentSet = true;
    }
  }
  while (pos < length) {
    uint32_t consumed = 0;
    if (vars) {
      if (currentSet) {
        vars->SetSlot(current, cursor);
      } else {
        current = vars->Set("Current", kCurrentHash, cursor);
        currentSet = true;
      }
    }
    const char* p = text + pos;
    if (p[0] == '-' && p[1] == '-') {
      pos += 2;
      cursor += 1;
      continue;
    }
    if (p[0] == '-' && IsSearchDirective(p[1], vars != nullptr)) {
      const char* arg = p + 2;
      switch (p[1]) {
        case 'c':
        case 'C':
          SetComment(cursor, p[1] == 'C', arg, consumed);
          break;
        case 'i':
          cursor = GetInsnEnd(cursor);
          break;
        case 'j':
        case 'J':
        case 'f':
        case 'F': {
          bool ok = SkipGroups(cursor, p[1] == 'f' || p[1] == 'F', arg, consumed);
          if (!ok && (p[1] == 'J' || p[1] == 'F')) return BADADDR;
          break;
        }
        case 'p':
        case 'P':
        case 'a':
        case 'A': {
          bool ok = ApplyPatterns(cursor, p[1] == 'a' || p[1] == 'A', arg, consumed);
          if (!ok && (p[1] == 'P' || p[1] == 'A')) return BADADDR;
          break;
        }
        case 's':
          consumed = CalcExprAndShow(cursor, arg, *vars);
          break;
        case 'g':
          consumed = CalcExprAndJump(cursor, arg, *vars);
          break;
        case 'm':
          consumed = SetMark(cursor, arg, *vars);
          break;
        case '=':
          if (CalcExprAndCheck(cursor, arg, consumed, *vars) == 0) return BADADDR;
          break;
      }
      pos += 2 + consumed;
      continue;
    }
    if (p[0] == '[' && vars) {
      int32_t width = 0;
      pos += ReadVar(cursor, p, width, *vars);
      cursor += static_cast<ea_t>(width);
      continue;
    }
    if (p[0] == '(' && vars) {
      int32_t width = 0;
      if (!CalcExprAndCompare(cursor, p, consumed, width, *vars)) return BADADDR;
      pos += consumed;
      cursor += static_cast<ea_t>(width);
      continue;
    }
    // A hex pair, perhaps with a mask.
    uint8_t have = get_byte(cursor);
    if (!IsHexPair(p)) {
      ReportSyntaxError(TextKind::Search, text, pos, cursor);
      return BADADDR;
    }
    uint8_t want = ParseHexPair(p);
    uint8_t mask = 0xFF;
    pos += 2;
    if (text[pos] == ':') {
      pos += 1;
      if (!IsHexPair(text + pos)) {
        ReportSyntaxError(TextKind::Search, text, pos, cursor);
        return BADADDR;
      }
      mask = ParseHexPair(text + pos);
      pos += 2;
    }
    if ((have & mask) != (want & mask)) return BADADDR;
    cursor += 1;
  }
  if (vars) vars->Set("End", kEndHash, cursor);
  return cursor;
}

namespace {

uint32_t ReadVar(ea_t cursor, const char* p, int32_t& width, VarMap& vars) {
  width = 0;
  const Argument arg = CutArgument(p, '[', ']');
  if (arg.text == nullptr) return 0;
  NameAndWidth nw = SplitNameAndWidth(arg.text);
  width = nw.width;
  uint32_t value = 0;
  if (!AccessWidth(cursor, width, false, value))
    ShowMessage(texts::kUnsupportedVarLength, static_cast<uint32_t>(width));
  // Storing under no name is the internal error the driver reports.
  if (nw.name == nullptr) throw std::logic_error("capture without a name");
  vars.Set(nw.name, value);
  return arg.consumed;
}

}  // namespace

uint32_t SetMark(ea_t cursor, const char* p, VarMap& vars) {
  const Argument arg = CutArgument(p, '[', ']');
  if (arg.text != nullptr) vars.Set(arg.text, cursor);
  return arg.consumed;
}

void SetComment(ea_t cursor, bool repeatable, const char* p, uint32_t& consumed) {
  const Argument arg = CutArgument(p, '[', ']');
  consumed = arg.consumed;
  if (arg.text != nullptr) set_cmt(cursor, arg.text, repeatable);
}

ea_t GetInsnEnd(ea_t address) {
  ea_t start = address;
  if ((get_flags_ex(address, 1) & MS_CLS) == FF_TAIL) start = prev_not_tail(address);
  if (start == BADADDR) return address;
  if (ua_ana0(start) == 0 || cmd.size == 0) return address;
  return start + cmd.size;
}

namespace {

// The loop of the directives that apply patterns and skip groups. once(at,
// result) sets result to where one success from at leads, or BADADDR; it
// returns false when a name of the list is missing (it has warned). Without
// repeat the loop stops after the first success; with it, it goes on from
// where each success led until one fails, or, when maxPasses is not
// negative, fails after maxPasses + 1 successes with the recursion error.
// The cursor moves to where the last success led; false when none did.
template <typename Once>
bool RepeatFrom(ea_t& cursor, bool repeat, int maxPasses, Once&& once) {
  const ea_t start = cursor;
  ea_t last = cursor;
  ea_t at = cursor;
  int passes = 0;
  for (;;) {
    ea_t result = BADADDR;
    if (!once(at, result)) return false;
    if (result == BADADDR) break;
    last = result;
    if (!repeat) break;
    if (maxPasses >= 0 && passes > maxPasses) {
      ShowMessage(texts::kTooDeepGroups);
      return false;
    }
    ++passes;
    at = result;
  }
  if (last == start) return false;
  cursor = last;
  return true;
}

bool ApplyPatterns(ea_t& cursor, bool repeat, const char* p, uint32_t& consumed) {
  std::vector<std::string> list;
  consumed = ParseNameList(p, list);
  return RepeatFrom(cursor, repeat, -1, [&](ea_t at, ea_t& result) {
    if (list.empty()) {
      for (size_t i = 0; i < DefaultPatterns.size() && result == BADADDR; ++i)
        result = TryPattern(at, *DefaultPatterns[i]);
      return true;
    }
    for (const std::string& name : list) {
      const CPattern* pattern = FindPattern(name);
      if (!pattern) {
        ShowWarning(texts::kPatternNotFound, name.c_str());
        return false;
      }
      result = TryPattern(at, *pattern);
      if (result != BADADDR) break;
    }
    return true;
  });
}

}  // namespace

bool SkipGroups(ea_t& cursor, bool repeat, const char* p, uint32_t& consumed) {
  std::vector<std::string> list;
  consumed = ParseNameList(p, list);
  return RepeatFrom(cursor, repeat, kMaxGroupSkips, [&](ea_t at, ea_t& result) {
    if (list.empty()) {
      result = TestGroup(at, DefaultSearches);
      return true;
    }
    for (const std::string& name : list) {
      const Group* group = FindGroup(name);
      if (!group) {
        ShowWarning(texts::kGroupNotFound, name.c_str());
        return false;
      }
      result = TestGroup(at, *group);
      if (result != BADADDR) break;
    }
    return true;
  });
}

namespace {

ea_t TestGroup(ea_t address, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    ea_t r = TestSearchText(address, text);
    if (r != BADADDR) return r;
  }
  return BADADDR;
}

// Whether an instruction of length bytes made at address would lie over the
// start of another that a jump or call leads to (not only the flow from the
// item before it). A group skip makes its instruction over whatever was made
// of the bytes before, which is how code read from junk gets its real
// boundaries back; but a straight line read on past an always-taken
// conditional jump is junk itself, and the start of a real function inside
// it, which calls lead to, is worth more than that reading.
bool CoversBranchTarget(ea_t address, int length) {
  for (int i = 1; i < length; ++i) {
    const ea_t a = address + static_cast<ea_t>(i);
    if ((get_flags_ex(a, 0) & MS_CLS) == FF_CODE && GetOtherCrefTo(a) != BADADDR) return true;
  }
  return false;
}

ea_t TestSearchText(ea_t address, const std::string& text) {
  if (MatchPattern(address, text.c_str(), nullptr) == BADADDR) return BADADDR;
  if (CoversBranchTarget(address, ua_ana0(address))) return BADADDR;
  ua_code(address);
  ea_t target = get_first_fcref_from(address);
  return target != BADADDR ? target : get_first_cref_from(address);
}

}  // namespace

}  // namespace dravlen
