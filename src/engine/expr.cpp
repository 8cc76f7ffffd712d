/*
 * Evaluates the expressions written inside pattern texts through the host's calcexpr_long.
 * ExecuteExpr copies the text into the run's working string, and PrepareExpression writes each
 * variable's value in as hex and turns the words SHR, SHL, AND and OR into C operators. The
 * CalcExpr functions cut one bracketed argument out of the pattern text, evaluate it, then
 * compare, write, show, jump or count, and report how many characters they consumed. The working
 * and scratch strings belong to the run state and are reused by every call.
 */
#include "engine/expr.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/run_state.h"
#include "engine/syntax.h"
#include "engine/writes.h"
#include "output/limits.h"
#include "output/messages.h"
#include "output/options.h"
#include "output/texts.h"

namespace dravlen {

namespace {

// Every occurrence of what, from left to right, the search going on after
// the text put in; built into out and swapped, so that the work stays linear.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with, std::string& out) {
  // An empty what would match at every position without advancing, so the text is left as it is.
  if (what.empty()) return;
  size_t pos = text.find(what);
  // With no occurrence the text is untouched and out is not cleared.
  if (pos == std::string::npos) return;
  out.clear();
  size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(what, from)) {
    out.append(text, from, pos - from);
    out.append(with);
    // The search resumes in text, not in out, so inserted text is never searched again: "AA" with
    // "A" replaced by "AA" gives "AAAA" and stops.
    from = pos + what.size();
    // Too long a result throws, which the driver's handler turns into an internal error message.
    if (out.size() > kMaxWorkingText) throw std::length_error("expression text too long");
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

}  // namespace

void PrepareExpression(std::string& text, const VarMap& vars, std::string& scratch) {
  // Each name is replaced wherever its characters occur, inside longer words as well, in the order
  // ForEach gives.
  vars.ForEach([&](const std::string& name, uint32_t value) {
    char digits[16];
    // 255 becomes "0xFF"; sixteen characters hold "0x", eight hex digits and the NUL.
    int n = std::snprintf(digits, sizeof digits, "0x%X", value);
    ReplaceAll(text, name, std::string_view(digits, static_cast<size_t>(n)), scratch);
  });
  // The operator words are replaced after the variables: with a = 1, "a SHL 2" becomes "0x1 << 2".
  ReplaceAll(text, "SHR", ">>", scratch);
  ReplaceAll(text, "SHL", "<<", scratch);
  ReplaceAll(text, "AND", "&", scratch);
  ReplaceAll(text, "OR", "|", scratch);
}

sval_t ExecuteExpr(ea_t address, const char* text, const VarMap& vars) {
  RunState& run = CurrentRun();
  std::string& w = run.working;
  w.assign(text ? text : "");
  PrepareExpression(w, vars, run.scratch);

  if (SwitchSet(DebugMode)) {
    if (SwitchSet(WriteLog)) {
      AppendToLog(texts::kExprLogHead);
      AppendToLog(w.c_str());
      AppendToLog(texts::kExprLogTail);
    } else {
      ShowMessage(texts::kExprLine, w.c_str());
    }
  }

  sval_t result = 0;
  run.error[0] = '\0';
  // The counter goes up before the evaluation, whether or not the script writes anything.
  ++g_database_writes;  // the host's evaluation may run a script that writes
  if (calcexpr_long(address, w.c_str(), &result, run.error, sizeof run.error)) return result;
  // A failed evaluation shows the host's error text and gives 0, the same value a valid zero
  // result gives.
  ShowMessage("%s", run.error);
  return 0;
}

bool CalcExprAndCompare(ea_t cursor, const char* p, uint32_t& consumed, int32_t& width,
                        const VarMap& vars) {
  width = 0;
  const Argument arg = CutArgument(p, '(', ')');
  consumed = arg.consumed;
  if (arg.text == nullptr) return false;
  NameAndWidth nw = SplitNameAndWidth(arg.text);
  width = nw.width;
  sval_t value = ExecuteExpr(cursor, nw.name, vars);
  DebugLine(texts::kCompareResult, static_cast<uint32_t>(value));
  uint32_t have = 0;
  if (!AccessWidth(cursor, width, false, have)) {
    ShowMessage(texts::kUnsupportedExprLength, static_cast<uint32_t>(width));
    return false;
  }
  // The value compared is cut to the width.
  const uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  return have == (static_cast<uint32_t>(value) & mask);
}

sval_t CalcExprAndCheck(ea_t cursor, const char* p, uint32_t& consumed, const VarMap& vars) {
  const Argument arg = CutArgument(p, '[', ']');
  consumed = arg.consumed;
  if (arg.text == nullptr) return 0;
  sval_t value = ExecuteExpr(cursor, arg.text, vars);
  DebugLine(texts::kCheckResult, static_cast<uint32_t>(value));
  return value;
}

uint32_t CalcExprAndWrite(ea_t cursor, const char* p, int32_t& width, const VarMap& vars) {
  width = 0;
  const Argument arg = CutArgument(p, '[', ']');
  if (arg.text == nullptr) return 0;
  NameAndWidth nw = SplitNameAndWidth(arg.text);
  width = nw.width;
  sval_t value = ExecuteExpr(cursor, nw.name, vars);
  DebugLine(texts::kWriteResult, static_cast<uint32_t>(value));
  uint32_t bits = static_cast<uint32_t>(value);
  if (!AccessWidth(cursor, width, true, bits))
    ShowMessage(texts::kUnsupportedExprLength, static_cast<uint32_t>(width));
  return arg.consumed;
}

uint32_t CalcExprAndShow(ea_t cursor, const char* p, const VarMap& vars) {
  const Argument arg = CutArgument(p, '[', ']');
  if (arg.text == nullptr) return 0;
  sval_t value = ExecuteExpr(cursor, arg.text, vars);
  ShowMessage(texts::kShowResult, static_cast<uint32_t>(value), cursor);
  return arg.consumed;
}

uint32_t CalcExprAndJump(ea_t& cursor, const char* p, const VarMap& vars) {
  const Argument arg = CutArgument(p, '[', ']');
  if (arg.text == nullptr) return 0;
  sval_t value = ExecuteExpr(cursor, arg.text, vars);
  cursor = static_cast<ea_t>(value);
  DebugLine(texts::kJumpTo, static_cast<uint32_t>(value));
  return arg.consumed;
}

uint32_t CalcRepeatCount(const char* p, sval_t& count, const VarMap& vars) {
  count = 0;
  const Argument arg = CutArgument(p, '(', ')');
  if (arg.text == nullptr) return 0;
  // BADADDR is passed because a repeat count is evaluated without any address.
  count = ExecuteExpr(BADADDR, arg.text, vars);
  return arg.consumed;
}

uint32_t CalcCountAndFill(const char* p, sval_t& count, uint8_t& fill, const VarMap& vars) {
  count = 0;
  fill = 0;
  if (*p != '(') return 0;
  Piece piece = CutPiece(p + 1, ')', ',');
  // For "(5,0x90)", the first piece stops at the ',' at index 2, and the second makes last 7, at
  // the ')'.
  uint32_t last = 1 + piece.length;  // index from p of the character the copy stopped at
  count = ExecuteExpr(BADADDR, piece.text, vars);
  if (p[last] == ',') {
    piece = CutPiece(p + last + 1, ')', ',');
    last = last + 1 + piece.length;
    fill = static_cast<uint8_t>(ExecuteExpr(BADADDR, piece.text, vars));
  }
  // The count also covers the closing character, so 8 for the example above.
  return last + 1;
}

}  // namespace dravlen
