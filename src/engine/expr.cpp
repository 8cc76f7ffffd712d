#include "engine/expr.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/limits.h"
#include "engine/run_state.h"
#include "engine/syntax.h"
#include "output/messages.h"
#include "output/options.h"

namespace {

// Every occurrence of what, from left to right, the search going on after
// the text put in; built into out and swapped, so that the work stays linear.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with, std::string& out) {
  if (what.empty()) return;
  size_t pos = text.find(what);
  if (pos == std::string::npos) return;
  out.clear();
  size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(what, from)) {
    out.append(text, from, pos - from);
    out.append(with);
    from = pos + what.size();
    if (out.size() > kMaxWorkingText) throw std::length_error("expression text too long");
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

}  // namespace

char* ClearedArgBuffer() {
  char(&arg)[kArgBufferSize] = CurrentRun().arg;
  std::memset(arg, 0, sizeof arg);
  return arg;
}

sval_t ExecuteExpr(ea_t address, const char* text, const VarMap& vars) {
  RunState& run = CurrentRun();
  std::string& w = run.working;
  w.assign(text ? text : "");
  vars.ForEach([&](const std::string& name, uint32_t value) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "0x%X", value);
    ReplaceAll(w, name, std::string_view(digits, static_cast<size_t>(n)), run.scratch);
  });
  ReplaceAll(w, "SHR", ">>", run.scratch);
  ReplaceAll(w, "SHL", "<<", run.scratch);
  ReplaceAll(w, "AND", "&", run.scratch);
  ReplaceAll(w, "OR", "|", run.scratch);

  if (SwitchSet(DebugMode)) {
    if (SwitchSet(WriteLog)) {
      AppendToLog("ExecuteExpr: ");
      AppendToLog(w.c_str());
      AppendToLog("\n");
    } else {
      ShowMessage("%s\n", w.c_str());
    }
  }

  sval_t result = 0;
  run.error[0] = '\0';
  if (calcexpr_long(address, w.c_str(), &result, run.error, sizeof run.error)) return result;
  ShowMessage("%s", run.error);
  return 0;
}

bool CalcExprAndCompare(ea_t cursor, const char* p, uint32_t& consumed, int32_t& width,
                        const VarMap& vars) {
  consumed = 0;
  width = 0;
  if (*p != '(') return false;
  char* inner = ClearedArgBuffer();
  consumed = CopyUntil(p + 1, inner, ')') + 2;
  NameAndWidth nw = SplitNameAndWidth(inner);
  width = nw.width;
  sval_t value = ExecuteExpr(cursor, nw.name, vars);
  DebugLine("CalcExprAndCompare Result=%X\n", static_cast<uint32_t>(value));
  switch (width) {
    case 1:
      return get_byte(cursor) == (static_cast<uint32_t>(value) & 0xFFu);
    case 2:
      return get_word(cursor) == (static_cast<uint32_t>(value) & 0xFFFFu);
    case 4:
      return get_long(cursor) == static_cast<uint32_t>(value);
    default:
      ShowMessage("Unsupported length of expression: %X\n", static_cast<uint32_t>(width));
      return false;
  }
}

sval_t CalcExprAndCheck(ea_t cursor, const char* p, uint32_t& consumed, const VarMap& vars) {
  consumed = 0;
  if (*p != '[') return 0;
  char* inner = ClearedArgBuffer();
  consumed = CopyUntil(p + 1, inner, ']') + 2;
  sval_t value = ExecuteExpr(cursor, inner, vars);
  DebugLine("CalcExprAndCheck Result=%X\n", static_cast<uint32_t>(value));
  return value;
}

uint32_t CalcExprAndWrite(ea_t cursor, const char* p, int32_t& width, const VarMap& vars) {
  width = 0;
  if (*p != '[') return 0;
  char* inner = ClearedArgBuffer();
  uint32_t copied = CopyUntil(p + 1, inner, ']');
  NameAndWidth nw = SplitNameAndWidth(inner);
  width = nw.width;
  sval_t value = ExecuteExpr(cursor, nw.name, vars);
  DebugLine("CalcExprAndWrite Result=%X\n", static_cast<uint32_t>(value));
  // put_word and put_long take the value extended with its sign.
  uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(value));
  switch (width) {
    case 1:
      put_byte(cursor, static_cast<uint32_t>(value));
      break;
    case 2:
      put_word(cursor, wide);
      break;
    case 4:
      put_long(cursor, wide);
      break;
    default:
      ShowMessage("Unsupported length of expression: %X\n", static_cast<uint32_t>(width));
      break;
  }
  return copied + 2;
}

uint32_t CalcExprAndShow(ea_t cursor, const char* p, const VarMap& vars) {
  if (*p != '[') return 0;
  char* inner = ClearedArgBuffer();
  uint32_t copied = CopyUntil(p + 1, inner, ']');
  sval_t value = ExecuteExpr(cursor, inner, vars);
  ShowMessage("Result=%X at Address=%X\n", static_cast<uint32_t>(value), cursor);
  return copied + 2;
}

uint32_t CalcExprAndJump(ea_t& cursor, const char* p, const VarMap& vars) {
  if (*p != '[') return 0;
  char* inner = ClearedArgBuffer();
  uint32_t copied = CopyUntil(p + 1, inner, ']');
  sval_t value = ExecuteExpr(cursor, inner, vars);
  cursor = static_cast<ea_t>(value);
  DebugLine("Jump to: %X\n", static_cast<uint32_t>(value));
  return copied + 2;
}

uint32_t CalcRepeatCount(const char* p, sval_t& count, const VarMap& vars) {
  count = 0;
  if (*p != '(') return 0;
  char* inner = ClearedArgBuffer();
  uint32_t copied = CopyUntil(p + 1, inner, ')');
  count = ExecuteExpr(BADADDR, inner, vars);
  return copied + 2;
}

uint32_t CalcCountAndFill(const char* p, sval_t& count, uint8_t& fill, const VarMap& vars) {
  count = 0;
  fill = 0;
  if (*p != '(') return 0;
  auto copyPiece = [](const char* from, uint32_t& stop) {
    char* inner = ClearedArgBuffer();
    uint32_t n = 0;
    while (from[n] != '\0' && from[n] != ')' && from[n] != ',') {
      if (n < kArgBufferSize - 1) inner[n] = from[n];
      ++n;
    }
    stop = n;
    return inner;
  };
  uint32_t n = 0;
  const char* inner = copyPiece(p + 1, n);
  uint32_t last = 1 + n;  // index from p of the character the copy stopped at
  count = ExecuteExpr(BADADDR, inner, vars);
  if (p[last] == ',') {
    inner = copyPiece(p + last + 1, n);
    last = last + 1 + n;
    fill = static_cast<uint8_t>(ExecuteExpr(BADADDR, inner, vars));
  }
  return last + 1;
}
