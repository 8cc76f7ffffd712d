/*
 * Checks that a CPattern keeps its name, search text, replace text and default flag apart, and
 * that the global rule tables are looked up by exact name and emptied by FreeRules. Because
 * PatternTable, GroupTable, DefaultPatterns and DefaultSearches are shared by every test, the
 * fixture frees them after each one so that records never pass from one test to the next.
 */
#include "rules/rule_base.h"

#include <gtest/gtest.h>

#include <memory>

namespace dravlen {
namespace {

TEST(CPatternTest, KeepsEachTextInItsOwnField) {
  CPattern pattern("name", "EB00", "9090", true);
  EXPECT_EQ(pattern.GetName(), "name");
  EXPECT_EQ(pattern.GetSearch(), "EB00");
  EXPECT_EQ(pattern.GetReplace(), "9090");
  EXPECT_TRUE(pattern.GetDefault());

  std::string copy = pattern.GetSearch();
  copy += "90";
  EXPECT_EQ(pattern.GetSearch(), "EB00");

  pattern.SetName("other");
  pattern.SetSearch("75??");
  pattern.SetReplace("");
  EXPECT_EQ(pattern.GetName(), "other");
  EXPECT_EQ(pattern.GetSearch(), "75??");
  EXPECT_EQ(pattern.GetReplace(), "");
}

class RuleBaseTest : public ::testing::Test {
 protected:
  // TearDown also runs after a failed ASSERT, so the tables are emptied even when a test stops
  // midway.
  void TearDown() override { FreeRules(); }
};

TEST_F(RuleBaseTest, PatternAndGroupOfOneNameAreSeparate) {
  auto record = std::make_unique<CPattern>("same", "90", "", false);
  CPattern* pattern = record.get();
  PatternTable.Insert("same", std::move(record));
  GroupTable.Insert("same", Group{"87DB", "90"});

  EXPECT_EQ(FindPattern("same"), pattern);
  ASSERT_NE(FindGroup("same"), nullptr);
  EXPECT_EQ(*FindGroup("same"), (Group{"87DB", "90"}));
  EXPECT_EQ(FindPattern("Same"), nullptr);
  EXPECT_EQ(FindGroup("same "), nullptr);
}

TEST_F(RuleBaseTest, FreeRulesEmptiesEverythingAndMayRepeat) {
  FreeRules();  // never filled
  auto record = std::make_unique<CPattern>("p", "90", "", true);
  // DefaultPatterns holds a plain pointer into the record that PatternTable then owns, and one
  // FreeRules call empties both.
  DefaultPatterns.push_back(record.get());
  PatternTable.Insert("p", std::move(record));
  GroupTable.Insert("g", Group{"90"});
  DefaultSearches.push_back("90");

  FreeRules();
  FreeRules();
  EXPECT_TRUE(PatternTable.empty());
  EXPECT_TRUE(DefaultPatterns.empty());
  EXPECT_TRUE(GroupTable.empty());
  EXPECT_TRUE(DefaultSearches.empty());
  EXPECT_EQ(FindPattern("p"), nullptr);
  EXPECT_EQ(FindGroup("g"), nullptr);
}

}  // namespace
}  // namespace dravlen
