// The text helpers of the pattern language and the variable map's order.
#include "engine/syntax.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/var_map.h"
#include "output/limits.h"
#include "rules/name_map.h"

namespace dravlen {
namespace {

TEST(HexPair, RecognisesBothCasesAndRejectsEverythingElse) {
  struct Case {
    const char* text;
    bool pair;
    uint8_t value;
  } cases[] = {
      {"eb", true, 0xEB},
      {"EB", true, 0xEB},
      {"0f", true, 0x0F},
      {"9A", true, 0x9A},
      {"E", false, 0},
      {"", false, 0},
      {"G0", false, 0},
      {"0g", false, 0},
      {"-0", false, 0},
      {"\xB0"
       "0",
       false, 0},
      {"0\xB0", false, 0},
      {": ", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsHexPair(c.text), c.pair);
    if (c.pair) {
      EXPECT_EQ(ParseHexPair(c.text), c.value);
    }
  }
}

TEST(CopyUntil, StopsAtTheCharacterOrTheEndAndCutsAt259) {
  char buf[kArgBufferSize] = {};
  EXPECT_EQ(CopyUntil("ab]cd", buf, ']'), 2u);
  EXPECT_STREQ(buf, "ab");

  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(CopyUntil("abc", buf, ']'), 3u);
  EXPECT_STREQ(buf, "abc");

  // A longer inner text is cut to what the buffer holds, but all of it is
  // counted so the scan steps over the whole argument.
  std::string longText(300, 'x');
  longText += "]rest";
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(CopyUntil(longText.c_str(), buf, ']'), 300u);
  EXPECT_EQ(std::strlen(buf), 259u);
}

TEST(ParseNameList, SplitsAtCommasAndDropsEmptyNames) {
  struct Case {
    const char* text;
    uint32_t consumed;
    std::vector<std::string> names;
  } cases[] = {
      {"[,a,,b,]90", 8, {"a", "b"}},
      {"[]", 2, {}},
      {"[,]", 3, {}},
      {"[one]", 5, {"one"}},
      {"[ A,a ]", 7, {" A", "a "}},  // taken whole, case and spaces kept
      {"[a,b", 5, {"a", "b"}},       // the end of the text stands in for "]"
      {"90[a]", 0, {}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> list;
    EXPECT_EQ(ParseNameList(c.text, list), c.consumed);
    EXPECT_EQ(list, c.names);
  }
}

TEST(SplitNameAndWidth, DropsEmptyPiecesAndReadsTheWidthLikeAtoi) {
  struct Case {
    const char* inner;
    const char* name;  // nullptr: no name
    int32_t width;
  } cases[] = {
      {"x", "x", 4},        {"x:1", "x", 1},   {"x:1:9", "x", 1},   {"x:0", "x", 0},
      {"x:q", "x", 0},      {"x:-1", "x", -1}, {"x:2q", "x", 2},    {":2", "2", 4},
      {"::x::2::", "x", 2}, {"", nullptr, 4},  {":::", nullptr, 4}, {"End-Begin:1", "End-Begin", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    char buf[kArgBufferSize] = {};
    std::strcpy(buf, c.inner);
    NameAndWidth nw = SplitNameAndWidth(buf);
    if (c.name)
      EXPECT_STREQ(nw.name, c.name);
    else
      EXPECT_EQ(nw.name, nullptr);
    EXPECT_EQ(nw.width, c.width);
  }
}

// The map's order is observable (expressions substitute in it), so it must be
// the rule base's: compare with NameMap over names that share buckets, a
// name with a byte above 0x7F, the empty name, and overwrites.
TEST(VarMapOrder, EqualsTheRuleBaseMapOrder) {
  std::vector<std::string> names = {
      "b", "a",   "r",  "\xE9", "Begin", "Current", "",
      "x", "End", "OR", "2",    "b",     "Begin",   "longer_name_than_sso_holds"};
  VarMap vars;
  NameMap<uint32_t> reference;
  uint32_t value = 1;
  for (const auto& n : names) {
    vars.Set(n, value);
    reference.GetOrAdd(n) = value;
    ++value;
  }
  std::vector<std::pair<std::string, uint32_t>> got, want;
  vars.ForEach([&](const std::string& n, uint32_t v) { got.emplace_back(n, v); });
  reference.ForEach([&](const std::string& n, uint32_t v) { want.emplace_back(n, v); });
  EXPECT_EQ(got, want);
  ASSERT_NE(vars.Find("b"), nullptr);
  EXPECT_EQ(*vars.Find("b"), 12u);
  EXPECT_EQ(vars.Find("B"), nullptr);

  // Emptied and refilled, it orders as a new map.
  vars.Clear();
  EXPECT_TRUE(vars.empty());
  vars.Set("a", 1);
  vars.Set("r", 2);
  got.clear();
  vars.ForEach([&](const std::string& n, uint32_t v) { got.emplace_back(n, v); });
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{{"r", 2}, {"a", 1}}));
}

}  // namespace
}  // namespace dravlen
