// Expressions: the substitution written into the host's evaluator, and the
// token routines around it.
#include "engine/expr.h"

#include <unistd.h>

#include <stdexcept>

#include "engine_fixture.h"

namespace dravlen::enginetest {
namespace {

class ExprTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Load("EB 01 00 00 11 22 33 44");
  }
  VarMap vars;
};

TEST_F(ExprTest, SubstitutesNamesInMapOrderThenWordOperators) {
  struct Case {
    std::vector<std::pair<std::string, uint32_t>> vars;
    const char* text;
    sval_t value;
  } cases[] = {
      {{{"x", 5}}, "x+1", 6},
      {{{"Begin", 0x1000}, {"End", 0x1005}}, "End-Begin", 5},
      {{}, "0x10SHL4", 0x100},
      {{}, "0x100SHR4", 0x10},
      {{}, "6AND3", 2},
      {{}, "4OR1", 5},
      {{{"OR", 7}}, "OR+1", 8},   // a variable, not the operator
      {{{"", 3}}, "2+2", 4},      // the empty name replaces nothing
      {{{"x", 5}}, "0x10+x", 0},  // the x of 0x10 is replaced too: no longer a number
      {{{"a", 0xA}}, "a", 0xA},
      {{{"ab", 1}, {"b", 2}}, "ab", 1},    // "ab" (bucket 1) comes before "b" (bucket 13)
      {{{"ab", 0xB}, {"B", 2}}, "ab", 0},  // "B" then finds the B of the value written for ab
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VarMap v;
    for (const auto& [n, value] : c.vars) v.Set(n, value);
    EXPECT_EQ(ExecuteExpr(kBase, c.text, v), c.value);
  }
}

TEST_F(ExprTest, WordOperatorsAreCaseSensitiveAndErrorsPrintTheHostText) {
  // Lower-case shl stays a name the host does not know; its error text is
  // printed as it is, never as a format.
  EXPECT_EQ(ExecuteExpr(kBase, "0x10shl4", vars), 0);
  EXPECT_NE(Output().find("shl4"), std::string::npos) << Output();
  ui().events.clear();
  EXPECT_EQ(ExecuteExpr(kBase, "%n%s%x", vars), 0);
  EXPECT_NE(Output().find("%"), std::string::npos) << Output();
  EXPECT_EQ(ExecuteExpr(kBase, nullptr, vars), 0);  // a missing expression is the empty text
}

// Each name can turn into a value full of the next name in map order, so the
// text grows eightfold per entry: past a bound the evaluation is abandoned
// as an internal error instead of exhausting memory.
TEST_F(ExprTest, RunawaySubstitutionIsAnInternalError) {
  // Map order: 3 (bucket 0), 4 (1), 5 (2), 6 (3), 7 (4), 8 (5), 9 (6).
  const std::pair<const char*, uint32_t> chain[] = {
      {"3", 0x44444444}, {"4", 0x55555555}, {"5", 0x66666666}, {"6", 0x77777777},
      {"7", 0x88888888}, {"8", 0x99999999}, {"9", 0x12345678}};
  for (const auto& [name, value] : chain) vars.Set(name, value);
  EXPECT_THROW(ExecuteExpr(kBase, std::string(200, '3').c_str(), vars), std::length_error);

  Load("44444444 55555555 66666666 77777777 88888888 99999999 78563412");
  AddPattern("grow", "[3][4][5][6][7][8][9]-=[" + std::string(200, '3') + "]");
  EXPECT_FALSE(CleanAddress(kBase));
  EXPECT_EQ(Output(), "Internal plugin error at: 1000\n");
}

TEST_F(ExprTest, ValueRoutinesReadWriteAndReportWidths) {
  uint32_t consumed = 0;
  int32_t width = 0;
  // Compare: width 1 takes the low 8 bits of the value.
  EXPECT_TRUE(CalcExprAndCompare(kBase, "(0x1EB:1)rest", consumed, width, vars));
  EXPECT_EQ(consumed, 9u);
  EXPECT_EQ(width, 1);
  EXPECT_TRUE(CalcExprAndCompare(kBase, "(0x1EB)", consumed, width, vars));  // width 4: 0x000001EB
  EXPECT_EQ(width, 4);
  EXPECT_TRUE(CalcExprAndCompare(kBase + 4, "(0x2211:2)", consumed, width, vars));
  EXPECT_FALSE(CalcExprAndCompare(kBase, "(0x1EB:3)", consumed, width, vars));
  EXPECT_EQ(width, 3);
  EXPECT_NE(Output().find("Unsupported length of expression: 3\n"), std::string::npos);
  EXPECT_FALSE(CalcExprAndCompare(kBase, "[1]", consumed, width, vars));
  EXPECT_EQ(consumed, 0u);

  // Check: a ":" stays part of the expression.
  EXPECT_EQ(CalcExprAndCheck(kBase, "[1?2:3]", consumed, vars), 2);
  EXPECT_EQ(consumed, 7u);
  EXPECT_EQ(CalcExprAndCheck(kBase, "(1)", consumed, vars), 0);
  EXPECT_EQ(consumed, 0u);

  // Write: the value extended with its sign, stored in width bytes.
  EXPECT_EQ(CalcExprAndWrite(kBase, "[-2:2]", width, vars), 6u);
  EXPECT_EQ(HexAt(kBase, 4), "FE FF 00 00");
  EXPECT_EQ(CalcExprAndWrite(kBase, "[0x11223344]", width, vars), 12u);
  EXPECT_EQ(HexAt(kBase, 4), "44 33 22 11");
  ui().events.clear();
  EXPECT_EQ(CalcExprAndWrite(kBase, "[0:7]", width, vars), 5u);
  EXPECT_EQ(width, 7);
  EXPECT_EQ(HexAt(kBase, 4), "44 33 22 11");
  EXPECT_EQ(Output(), "Unsupported length of expression: 7\n");

  // Show prints whatever the switches; jump moves the cursor.
  ui().events.clear();
  vars.Set("End", 0x1234);
  EXPECT_EQ(CalcExprAndShow(0x1001, "[End]", vars), 5u);
  EXPECT_EQ(Output(), "Result=1234 at Address=1001\n");
  ea_t cursor = kBase;
  EXPECT_EQ(CalcExprAndJump(cursor, "[End+1]", vars), 7u);
  EXPECT_EQ(cursor, 0x1235u);
  EXPECT_EQ(CalcExprAndJump(cursor, "x", vars), 0u);
  EXPECT_EQ(cursor, 0x1235u);
}

TEST_F(ExprTest, CountAndFillStopAtCommaParenOrEnd) {
  struct Case {
    const char* text;
    uint32_t consumed;
    sval_t count;
    uint8_t fill;
  } cases[] = {
      {"(2,0x90)", 8, 2, 0x90}, {"(2)", 3, 2, 0},         {"(3,0x1CC)", 9, 3, 0xCC},
      {"(2,1,5)", 5, 2, 1},     {"(4", 3, 4, 0},          {"(1,", 4, 1, 0},
      {"x", 0, 0, 0},           {"(-1,7)rest", 6, -1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sval_t count = 99;
    uint8_t fill = 99;
    EXPECT_EQ(CalcCountAndFill(c.text, count, fill, vars), c.consumed);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(fill, c.fill);
  }
  sval_t count = 0;
  EXPECT_EQ(CalcRepeatCount("(1+2)90", count, vars), 5u);
  EXPECT_EQ(count, 3);
}

TEST_F(ExprTest, DebugLinesGoToTheWindowOrOnlyToTheLog) {
  uint32_t consumed = 0;
  int32_t width = 0;
  vars.Set("x", 0xEB);
  Switches = DebugMode;
  EXPECT_TRUE(CalcExprAndCompare(kBase, "(x:1)", consumed, width, vars));
  EXPECT_EQ(Output(), "0xEB\nCalcExprAndCompare Result=EB\n");

  support::TempDir dir;
  std::string log;
  {
    support::ChangeDir cwd(dir.Path());
    ui().events.clear();
    Switches = DebugMode | WriteLog;
    EXPECT_TRUE(CalcExprAndCompare(kBase, "(x:1)", consumed, width, vars));
    log = support::ReadFile(dir.Path("dravlen.log"));
  }
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(log, "ExecuteExpr: 0xEB\nCalcExprAndCompare Result=EB\n");

  // Without DebugMode nothing goes anywhere, whatever WriteLog says.
  ui().events.clear();
  Switches = WriteLog;
  EXPECT_TRUE(CalcExprAndCompare(kBase, "(x:1)", consumed, width, vars));
  EXPECT_EQ(Output(), "");
}

}  // namespace
}  // namespace dravlen::enginetest
