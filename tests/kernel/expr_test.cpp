// The kernel's expression evaluator, through calcexpr_long as the module calls it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dravhost/expressions.h"
#include "host/kernel.h"
#include "support/support.h"

namespace {

struct Evaluated {
  bool ok;
  sval_t value;
  std::string error;
};

Evaluated Eval(const std::string& text) {
  char errbuf[4096];
  std::memset(errbuf, 'x', sizeof errbuf);
  sval_t value = 0x5A5A5A5A;
  bool ok = calcexpr_long(BADADDR, text.c_str(), &value, errbuf, sizeof errbuf);
  if (ok) return {true, value, ""};
  // A failure leaves the result alone and always writes a terminated message.
  EXPECT_EQ(value, 0x5A5A5A5A) << text;
  EXPECT_NE(std::memchr(errbuf, '\0', sizeof errbuf), nullptr) << text;
  // One line, ended like every message of the output window it goes to.
  std::string error(errbuf);
  EXPECT_TRUE(!error.empty() && error.back() == '\n') << text << ": " << error;
  if (!error.empty()) error.pop_back();
  return {false, 0, error};
}

struct ValueCase {
  const char* text;
  sval_t value;
};

TEST(CalcExpr, ValuesAndPrecedence) {
  const ValueCase cases[] = {
      // Numbers: decimal by default, 0x/0X and the h suffix are hexadecimal.
      {"0", 0},
      {"42", 42},
      {"010", 10},
      {"0x1EB", 0x1EB},
      {"0X1eb", 0x1EB},
      {"1EBh", 0x1EB},
      {"0Ah", 10},
      {"0xFFFFFFFF", -1},
      {"4294967295", -1},
      {" \t 7 \n", 7},
      // What the pattern engine writes after substituting variables.
      {"0x5+1", 6},
      {"0x10<<4", 0x100},
      {"0x401010-0x401000", 0x10},
      {"0x80&0xF0|0x1", 0x81},
      // C precedence and associativity.
      {"1+2*3", 7},
      {"(1+2)*3", 9},
      {"10-4-3", 3},
      {"100/10/5", 2},
      {"1<<2+1", 8},
      {"0x10<<4|3>2", 0x101},
      {"1|2^3&5", 3},
      {"1==1<2", 1},
      {"2<1==0", 1},
      {"5&&0||3", 1},
      {"1?2:3?4:5", 2},
      {"0?2:0?4:5", 5},
      {"1?0?6:7:8", 7},
      // Unary operators.
      {"-5", -5},
      {"- -5", 5},
      {"+5", 5},
      {"~0", -1},
      {"!0", 1},
      {"!7", 0},
      {"-~0", 1},
      {"!!9", 1},
      // Signed division and comparison, arithmetic right shift.
      {"-7/2", -3},
      {"-7%2", -1},
      {"7%-2", 1},
      {"-1<0", 1},
      {"0xFFFFFFFF<1", 1},
      {"-1>>28", -1},
      {"0x80000000>>28", -8},
      {"0x40000000>>28", 4},
      // Shift counts are taken modulo 32.
      {"1<<32", 1},
      {"1<<33", 2},
      {"8>>-1", 0},
      // Wrap-around instead of overflow.
      {"0x7FFFFFFF+1", INT32_MIN},
      {"0x80000000-1", INT32_MAX},
      {"0x10000*0x10000", 0},
      {"0x80000000/-1", INT32_MIN},
      {"0x80000000%-1", 0},
      {"-0x80000000", INT32_MIN},
      // Only the operand that is needed is evaluated.
      {"0&&1/0", 0},
      {"1||1%0", 1},
      {"1?2:1/0", 2},
      {"0?1/0:3", 3},
  };
  for (const auto& c : cases) {
    Evaluated got = Eval(c.text);
    EXPECT_TRUE(got.ok) << c.text << ": " << got.error;
    EXPECT_EQ(got.value, c.value) << c.text;
  }
}

struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(CalcExpr, Errors) {
  const ErrorCase cases[] = {
      {"", "Empty expression"},
      {"   ", "Empty expression"},
      {"foo", "Unknown name: foo"},
      {"1+_bar2*3", "Unknown name: _bar2"},
      {"0?x:1", "Unknown name: x"},
      {"0x10SHL4", "Bad number: 0x10SHL4"},
      {"12z", "Bad number: 12z"},
      {"0x", "Bad number: 0x"},
      {"0xAh", "Bad number: 0xAh"},
      {"0x100000000", "Number too large: 0x100000000"},
      {"4294967296", "Number too large: 4294967296"},
      {"1/0", "Division by zero"},
      {"5%(2-2)", "Division by zero"},
      {"1 foo", "Syntax error near 'foo' at position 3"},
      {"1)", "Syntax error near ')' at position 2"},
      {"(1", "Syntax error: unexpected end of expression"},
      {"1+", "Syntax error: unexpected end of expression"},
      {"1?2", "Syntax error: unexpected end of expression"},
      {"1?2;3", "Syntax error near ';' at position 4"},
      {"*3", "Syntax error near '*' at position 1"},
      {"()", "Syntax error near ')' at position 2"},
      {"1 2", "Syntax error near '2' at position 3"},
      {"$", "Syntax error near '$' at position 1"},
      {"1+\x01", "Syntax error near '\\x01' at position 3"},
  };
  for (const auto& c : cases) {
    Evaluated got = Eval(c.text);
    EXPECT_FALSE(got.ok) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
  }
}

// The rule checker judges number tokens with is_expression_number instead of
// evaluating them: it must call a token a number exactly when the evaluator
// does not reject its digits, whatever the value (a variable put into a token
// decides its size only at run time).
TEST(CalcExpr, NumberJudgementAgreesWithTheEvaluator) {
  const char* const tokens[] = {"0",    "010",  "4294967295", "4294967296",  "0x1EB", "0X1eb",
                                "1EBh", "0Ah",  "1H",         "0x100000000", "12z",   "0x",
                                "0xAh", "0xG1", "1Gh",        "0x10SHL4",    "9a"};
  for (const char* token : tokens) {
    const Evaluated got = Eval(token);
    const bool digits_read = got.ok || got.error.starts_with("Number too large");
    EXPECT_EQ(is_expression_number(token), digits_read) << token << ": " << got.error;
  }
  EXPECT_FALSE(is_expression_number("x1"));  // a name, not a number
  EXPECT_FALSE(is_expression_number(""));
  EXPECT_FALSE(is_expression_number(nullptr));
}

TEST(CalcExpr, ErrorBufferIsBoundedAndTerminated) {
  char small[8];
  std::memset(small, '#', sizeof small);
  sval_t value = 0;
  // Size 5 of an 8-byte array: four characters and the zero, the rest untouched.
  EXPECT_FALSE(calcexpr_long(0, "Unknown_name", &value, small, 5));
  EXPECT_STREQ(small, "Unkn");
  EXPECT_EQ(small[5], '#');

  // Size 0 writes nothing; a null buffer or line is no crash.
  small[0] = '#';
  EXPECT_FALSE(calcexpr_long(0, "1/0", &value, small, 0));
  EXPECT_EQ(small[0], '#');
  EXPECT_FALSE(calcexpr_long(0, "1/0", &value, nullptr, 100));
  char errbuf[64];
  EXPECT_FALSE(calcexpr_long(0, nullptr, &value, errbuf, sizeof errbuf));
  EXPECT_STREQ(errbuf, "Empty expression\n");

  // A huge bad token is quoted shortened, not copied whole.
  EXPECT_FALSE(calcexpr_long(0, std::string(5000, 'a').c_str(), &value, errbuf, sizeof errbuf));
  EXPECT_LT(std::strlen(errbuf), 60u);
  EXPECT_EQ(std::string(errbuf).rfind("Unknown name: aaa", 0), 0u) << errbuf;
}

std::string Nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(CalcExpr, NestingIsBounded) {
  EXPECT_EQ(Eval(Nested(256, "(", "7", ")")).value, 7);
  EXPECT_EQ(Eval(Nested(257, "(", "7", ")")).error, "Expression too complex");
  EXPECT_EQ(Eval(Nested(256, "-", "7", "")).value, 7);
  EXPECT_EQ(Eval(Nested(257, "~", "7", "")).error, "Expression too complex");
  EXPECT_EQ(Eval(Nested(100000, "(", "1", ")")).error, "Expression too complex");
  EXPECT_EQ(Eval(Nested(100000, "1?", "1", ":0")).error, "Expression too complex");
  // Every precedence level at every nesting level: the worst recursion allowed.
  Evaluated deep = Eval(Nested(128, "1||1&&1|1^1&1==1<1<<1+1*(1?", "1", ":1)"));
  EXPECT_TRUE(deep.ok) << deep.error;
  EXPECT_EQ(deep.value, 1);
  // A long flat chain is not nesting.
  std::string chain = "1";
  for (int i = 0; i < 100000; ++i) chain += "+1";
  EXPECT_EQ(Eval(chain).value, 100001);
}

}  // namespace

namespace {

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// The database questions rules ask, on a jump over an unexplored junk byte.
TEST(CalcExpr, AsksTheDatabase) {
  constexpr ea_t kBase = 0x401000;
  // 401000 EB 01 jmp short t / 401002 E8 junk / 401003 t: push eax /
  // 401004 68 03104000 push t (a data reference to t) / 401009 C3 ret
  support::TestDatabase db(kBase, support::Assemble("jmp short t\ndb 0xE8\nt: push eax\n"
                                                    "push dword t\nret",
                                                    kBase));
  db.MakeCode(kBase);
  auto at = [&](uint32_t offset) { return Hex32(kBase + offset); };
  const std::pair<std::string, sval_t> cases[] = {
      {"isCode(GetFlags(" + at(0) + "))", 1},
      {"isCode(GetFlags(" + at(1) + "))", 0},  // a tail
      {"isTail(GetFlags(" + at(1) + "))", 1},
      {"isCode(GetFlags(" + at(2) + "))", 0},  // the junk, never reached
      {"isUnknown(GetFlags(" + at(2) + "))", 1},
      {"isHead(GetFlags(" + at(2) + "))", 0},
      {"isHead(GetFlags(" + at(3) + "))", 1},
      {"GetFlags(0x10) == 0", 1},  // outside every segment
      {"NextHead(" + at(0) + ", " + at(16) + ")", static_cast<sval_t>(kBase + 3)},
      {"NextHead(" + at(0) + ", " + at(3) + ")", -1},  // the window ends first
      {"NextHead(0xFFFFFFF0, 0xFFFFFFFF)", -1},
      {"NextHead(0, 0xFFFFFFFF)", -1},  // a head further than the scan counts as none
      {"Byte(" + at(2) + ")", 0xE8},
      {"RfirstB0(" + at(3) + ")", static_cast<sval_t>(kBase)},  // the jump
      {"RfirstB0(" + at(4) + ")", -1},                          // ordinary flow only
      {"RfirstB(" + at(4) + ")", static_cast<sval_t>(kBase + 3)},
      {"DfirstB(" + at(3) + ")", static_cast<sval_t>(kBase + 4)},
      {"DfirstB(" + at(4) + ")", -1},
      {"0 && Byte(1/0)", 0},  // an operand not needed is not evaluated
      {"Byte( " + at(2) + " ) + 1", 0xE9},
  };
  for (const auto& [text, value] : cases) {
    Evaluated got = Eval(text);
    EXPECT_TRUE(got.ok) << text << ": " << got.error;
    EXPECT_EQ(got.value, value) << text;
  }
  const std::pair<const char*, const char*> errors[] = {
      {"NextHead(1)", "NextHead takes 2 arguments"},
      {"Byte(1, 2)", "Byte takes 1 argument"},
      {"Byte()", "Byte takes 1 argument"},
      {"Byte", "Syntax error: unexpected end of expression"},
      {"Byte(1", "Syntax error: unexpected end of expression"},
      {"byte(1)", "Unknown name: byte"},
  };
  for (const auto& [text, error] : errors) EXPECT_EQ(Eval(text).error, error) << text;
}

}  // namespace
