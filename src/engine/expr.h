// Expressions of the pattern language, evaluated by the host.
//
// ExecuteExpr writes the trial's variables into the expression as plain text
// before the host sees it: every occurrence of a name, also inside a longer
// word, becomes its value as "0x%X", names taken in map order; then the words
// SHR, SHL, AND and OR become >>, <<, & and |. With x = 5, "x+1" is evaluated
// as "0x5+1"; "0x10SHL4" as "0x10<<4".
//
// The token routines each cut their argument out of the text, evaluate it and
// act on the value; each returns the characters it consumed, counted from p.
#pragma once

#include <cstdint>
#include <string>

#include "engine/var_map.h"
#include "host/kernel.h"

namespace dravlen {

// Writes the variables and the word operators into text as described above,
// with scratch as working room. Throws std::length_error when the text grows
// past kMaxWorkingText (output/limits.h).
void PrepareExpression(std::string& text, const VarMap& vars, std::string& scratch);

// The value of text at the place address (BADADDR for none); 0 after printing
// the host's error text when the host cannot evaluate it.
sval_t ExecuteExpr(ea_t address, const char* text, const VarMap& vars);

// (expr:width) of a search text, p at the "(".
bool CalcExprAndCompare(ea_t cursor, const char* p, uint32_t& consumed, int32_t& width,
                        const VarMap& vars);
// -=[expr], p after the "-=": the value, 0 also when there is no "[".
sval_t CalcExprAndCheck(ea_t cursor, const char* p, uint32_t& consumed, const VarMap& vars);
// [expr:width] of a replace text, p at the "[".
uint32_t CalcExprAndWrite(ea_t cursor, const char* p, int32_t& width, const VarMap& vars);
// -s[expr]: prints "Result=%X at Address=%X\n" whatever the switches.
uint32_t CalcExprAndShow(ea_t cursor, const char* p, const VarMap& vars);
// -g[expr]: moves cursor to the value.
uint32_t CalcExprAndJump(ea_t& cursor, const char* p, const VarMap& vars);
// XX(count) of a replace text, p at the "(".
uint32_t CalcRepeatCount(const char* p, sval_t& count, const VarMap& vars);
// -h(count,fill) and -H(count,fill), p after the directive; fill keeps its low 8 bits.
uint32_t CalcCountAndFill(const char* p, sval_t& count, uint8_t& fill, const VarMap& vars);

}  // namespace dravlen
