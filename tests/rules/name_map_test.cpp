#include "rules/name_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravlen {
namespace {

std::vector<std::string> Order(NameMap<int>& map) {
  std::vector<std::string> names;
  map.ForEach([&](const std::string& name, int&) { names.push_back(name); });
  return names;
}

TEST(NameMapTest, HashTakesEachByteAsSigned) {
  struct Case {
    std::string name;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 97},
      {"\xE9", 0xFFFFFFE9u},  // -23
      {"ab", 3299},
      {"\xFF\xFF", 0xFFFFFFDEu},    // -1 * 33 - 1
      {"short-jump", 0xED484DB9u},  // wraps modulo 2^32
  };
  for (const Case& c : cases) EXPECT_EQ(NameMap<int>::Hash(c.name), c.hash) << c.name;
}

TEST(NameMapTest, VisitsBucketsUpwardsAndEachBucketLastAddedFirst) {
  // b: bucket 13; a, r and 0xE9: bucket 12.
  NameMap<int> map;
  for (const char* name : {"b", "a", "r", "\xE9"}) map.Insert(name, 0);
  EXPECT_EQ(Order(map), (std::vector<std::string>{"\xE9", "r", "a", "b"}));

  std::vector<std::string> ordered;
  for (auto* entry : map.Ordered()) ordered.push_back(entry->name);
  EXPECT_EQ(ordered, Order(map));
}

// Names are byte strings: case, trailing blanks, the empty name and names of
// equal hash ("ab" and "bA" both hash to 3299) are all different keys. Checked
// below and above the size where the map starts indexing by hash.
TEST(NameMapTest, FindsExactlyTheNameGiven) {
  for (int filler : {0, 200}) {
    NameMap<int> map;
    for (int i = 0; i < filler; ++i) map.Insert("filler" + std::to_string(i), -1);
    const std::vector<std::string> names = {"Name", "name", "name ", "", "ab", "bA"};
    for (size_t i = 0; i < names.size(); ++i) map.Insert(names[i], static_cast<int>(i));
    for (size_t i = 0; i < names.size(); ++i) {
      const int* value = map.Find(names[i]);
      ASSERT_NE(value, nullptr) << "'" << names[i] << "' with " << filler;
      EXPECT_EQ(*value, static_cast<int>(i)) << "'" << names[i] << "' with " << filler;
    }
    for (const char* absent : {"NAME", " name", "a", "b", "abc"})
      EXPECT_EQ(map.Find(absent), nullptr) << absent;
    EXPECT_EQ(map.size(), filler + names.size());
  }
}

TEST(NameMapTest, GetOrAddCreatesOnceAndClearEmpties) {
  for (int filler : {0, 200}) {
    NameMap<int> map;
    for (int i = 0; i < filler; ++i) map.Insert("v" + std::to_string(i), i);
    map.GetOrAdd("x") = 5;
    map.GetOrAdd("x") += 1;
    EXPECT_EQ(*map.Find("x"), 6);
    EXPECT_EQ(map.size(), filler + 1u);

    map.Clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.Find("x"), nullptr);
    EXPECT_TRUE(Order(map).empty());

    map.Insert("x", 7);  // usable again after Clear
    EXPECT_EQ(*map.Find("x"), 7);
    EXPECT_EQ(Order(map), std::vector<std::string>{"x"});
  }
}

}  // namespace
}  // namespace dravlen
