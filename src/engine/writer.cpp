// The replacement writer.
//
// Like the matcher, it interprets its text token by token, from the address
// where the search began and with the trial's VarMap, which still holds
// "Begin", "End" and every capture of the search. It writes bytes as they
// are; making code of them is the reanalysis walk's work, done once at the end
// (and for every "-i") when the user asked for it.
//
// Worked example. The search text "E8[off:4]" matched at 0x1000 over
//     E8 10 00 00 00
// (call +0x10), so off = 0x10, "Begin" = 0x1000 and "End" = 0x1005. The
// replace text "E9[off:4]" writes 0xE9 at 0x1000, then evaluates "off" as
// "0x10" and writes it as a double word at 0x1001: the bytes are now
//     E9 10 00 00 00
// (jmp +0x10) and ReplacePattern returns 0x1005. With "Reanalyse code" set,
// the walk then undefines 0x1000, makes the jump there again and follows it to
// 0x1015, and on along jumps and calls until it meets a conditional jump, an
// instruction with no way on, or an address it has already visited.
//
// "90(3)" writes three NOPs here, while in a search text the same characters
// are the byte 0x90 followed by a compare of the next four bytes with 3.
#include "engine/writer.h"

#include <cstring>
#include <unordered_set>

#include "engine/expr.h"
#include "engine/matcher.h"
#include "engine/syntax.h"
#include "engine/writes.h"
#include "output/limits.h"
#include "output/messages.h"
#include "output/options.h"

namespace dravlen {

namespace {

bool IsReplaceDirective(char d) {
  switch (d) {
    case 'c':
    case 'C':
    case 'i':
    case 'j':
    case 'J':
    case 'f':
    case 'F':
    case 's':
    case 'g':
    case 'm':
    case 'h':
    case 'H':
      return true;
    default:
      return false;
  }
}

// How many addresses from ea on (ea itself held by no segment) no segment
// holds, going round past the top of the address space as the cursor does;
// 2^32 when none holds any address.
uint64_t UnheldAfter(ea_t ea) {
  ea_t next = nextaddr(ea);
  if (next == BADADDR) {
    // Round the top: the first held address from 0 on, if any.
    next = isEnabled(0) ? 0 : nextaddr(0);
    if (next == BADADDR) return uint64_t{1} << 32;
  }
  return static_cast<ea_t>(next - ea);
}

// Calls visit at each of the count addresses from cursor on that a segment
// holds, and moves cursor past all count of them. Writing, hiding, filling
// and making code change nothing at an address that no segment holds, so
// such a stretch costs one step, however long the count.
template <typename Visit>
void ForEachHeld(ea_t& cursor, sval_t count, Visit visit) {
  for (sval_t i = 0; i < count;) {
    if (!isEnabled(cursor)) {
      const uint64_t left = static_cast<uint64_t>(count - i);
      const uint64_t gap = UnheldAfter(cursor);
      if (gap >= left) {
        cursor += static_cast<ea_t>(left);
        break;
      }
      cursor += static_cast<ea_t>(gap);
      i += static_cast<sval_t>(gap);
      continue;
    }
    visit(cursor);
    cursor += 1;
    ++i;
  }
}

// -h and -H, p after the directive; moves cursor.
uint32_t HideBytes(ea_t& cursor, const char* p, const VarMap& vars, bool onlyUnreferenced);
void HideItem(ea_t address, bool onlyUnreferenced);

}  // namespace

ea_t ReplacePattern(ea_t address, const char* text, VarMap& vars) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  ea_t cursor = address;
  uint32_t pos = 0;
  while (pos < length) {
    vars.Set("Current", cursor);
    const char* p = text + pos;
    uint32_t consumed = 0;
    if (p[0] == '-' && p[1] == '-') {
      pos += 2;
      cursor += 1;
      continue;
    }
    if (p[0] == '-' && IsReplaceDirective(p[1])) {
      const char* arg = p + 2;
      switch (p[1]) {
        case 'c':
        case 'C':
          SetComment(cursor, p[1] == 'C', arg, consumed);
          break;
        case 'j':
        case 'J':
        case 'f':
        case 'F': {
          bool ok = SkipGroups(cursor, p[1] == 'f' || p[1] == 'F', arg, consumed);
          if (!ok && (p[1] == 'J' || p[1] == 'F')) return 0;
          break;
        }
        case 'i':
          ReanalyseFrom(address);
          cursor = GetInsnEnd(cursor);
          break;
        case 's':
          consumed = CalcExprAndShow(cursor, arg, vars);
          break;
        case 'g':
          consumed = CalcExprAndJump(cursor, arg, vars);
          break;
        case 'm':
          consumed = SetMark(cursor, arg, vars);
          break;
        case 'h':
        case 'H':
          consumed = HideBytes(cursor, arg, vars, p[1] == 'H');
          break;
      }
      pos += 2 + consumed;
      continue;
    }
    if (p[0] == '[') {
      int32_t width = 0;
      pos += CalcExprAndWrite(cursor, p, width, vars);
      cursor += static_cast<ea_t>(width);
      continue;
    }
    if (!IsHexPair(p)) {
      ReportSyntaxError(TextKind::Replace, text, pos, cursor);
      return 0;
    }
    uint8_t byte = ParseHexPair(p);
    pos += 2;
    ++g_database_writes;
    if (text[pos] == '(') {
      sval_t count = 0;
      pos += CalcRepeatCount(text + pos, count, vars);
      ForEachHeld(cursor, count, [byte](ea_t ea) { put_byte(ea, byte); });
    } else {
      put_byte(cursor++, byte);
    }
  }
  ReanalyseFrom(address);
  return cursor;
}

namespace {

uint32_t HideBytes(ea_t& cursor, const char* p, const VarMap& vars, bool onlyUnreferenced) {
  if (*p != '(') {
    HideItem(cursor, onlyUnreferenced);
    cursor += 1;
    return 0;
  }
  sval_t count = 0;
  uint8_t fill = 0;
  uint32_t consumed = CalcCountAndFill(p, count, fill, vars);
  ForEachHeld(cursor, count, [fill, onlyUnreferenced](ea_t ea) {
    if (fill != 0) {
      do_unknown(ea, 0);
      ++g_database_writes;
      put_byte(ea, fill);
    }
    HideItem(ea, onlyUnreferenced);
  });
  return consumed;
}

void HideItem(ea_t address, bool onlyUnreferenced) {
  clr_abits(address, AFL_HIDDEN);
  bool dataRef = get_first_dref_to(address) != BADADDR;
  ua_code(address);
  bool codeRef = GetOtherCrefTo(address) != BADADDR;
  if (!onlyUnreferenced || (!dataRef && !codeRef)) set_abits(address, AFL_HIDDEN);
}

}  // namespace

ea_t GetOtherCrefTo(ea_t address) {
  ea_t first = get_first_cref_to(address);
  if (first == BADADDR) return BADADDR;
  if (get_item_end(first) == address) return get_next_cref_to(address, first);
  return first;
}

void ReanalyseFrom(ea_t address) {
  if (!SwitchSet(ReanalyseCode)) return;
  std::unordered_set<ea_t> visited;
  for (;;) {
    visited.insert(address);
    do_unknown_range(address, 1, 1);
    autoWait();
    if (ua_code(address) == 0) {
      for (size_t size = 1;; ++size) {
        do_unknown_range(address, size, 1);
        if (size >= kMaxWidening) break;
        if (ua_code(address) != 0) break;
      }
    }
    autoWait();
    ua_ana0(address);
    uint8_t b = get_byte(address);
    if (b >= 0x70 && b <= 0x7F) return;
    if (b == 0x0F) {
      uint8_t b2 = get_byte(address + 1);
      if (b2 >= 0x80 && b2 <= 0x8F) return;
    }
    ea_t next = get_first_fcref_from(address);
    if (next == BADADDR) next = get_first_cref_from(address);
    if (next == BADADDR || visited.count(next) != 0) return;
    address = next;
  }
}

}  // namespace dravlen
