// AddressMap against std::unordered_map: the same answers through inserts,
// overwrites and erases, on keys that crowd the same slots.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "rebuild/address_map.h"
#include "rebuild/graph.h"

namespace dravlen {
namespace {

void ExpectSame(const AddressMap<uint32_t>& map, const std::unordered_map<ea_t, uint32_t>& ref,
                const std::vector<ea_t>& keys, const std::string& when) {
  ASSERT_EQ(map.size(), ref.size()) << when;
  for (ea_t key : keys) {
    auto it = ref.find(key);
    const uint32_t* found = map.Find(key);
    ASSERT_EQ(found != nullptr, it != ref.end()) << when << " key " << std::hex << key;
    if (found != nullptr) {
      ASSERT_EQ(*found, it->second) << when << " key " << std::hex << key;
    }
  }
}

// Key sets: code-like (close, regular addresses, as a walk meets them),
// multiples of a large power of two (which a plain modulo would pile on one
// slot), random, and the addresses around BADADDR, which marks empty slots.
TEST(AddressMap, AnswersAsAnUnorderedMapThroughInsertsAndErases) {
  std::mt19937 random(3);
  std::vector<std::vector<ea_t>> key_sets(4);
  for (ea_t k = 0; k < 600; ++k) key_sets[0].push_back(0x401000 + 3 * k + (k % 7));
  for (ea_t k = 0; k < 600; ++k) key_sets[1].push_back(k << 20);
  for (int k = 0; k < 600; ++k) key_sets[2].push_back(static_cast<ea_t>(random()));
  for (ea_t k = 0; k < 40; ++k) key_sets[3].push_back(BADADDR - k);
  key_sets[3].push_back(0);

  for (size_t s = 0; s < key_sets.size(); ++s) {
    const std::vector<ea_t>& keys = key_sets[s];
    AddressMap<uint32_t> map;
    std::unordered_map<ea_t, uint32_t> ref;
    for (int step = 0; step < 6000; ++step) {
      ea_t key = keys[random() % keys.size()];
      uint32_t value = static_cast<uint32_t>(random());
      // Insert-heavy first, erase-heavy later: the map grows, then thins out
      // so that erases shift long runs back.
      int op = static_cast<int>(random() % 10);
      bool erase = step < 3000 ? op < 3 : op < 7;
      if (erase) {
        ASSERT_EQ(map.Erase(key), ref.erase(key) == 1) << "set " << s << " step " << step;
      } else if (op % 2 == 0) {
        auto [stored, inserted] = map.TryEmplace(key, value);
        auto [it, fresh] = ref.try_emplace(key, value);
        ASSERT_EQ(inserted, fresh) << "set " << s << " step " << step;
        ASSERT_EQ(*stored, it->second) << "set " << s << " step " << step;
      } else {
        map.Assign(key, value);
        ref[key] = value;
      }
      if (step % 500 == 0) ExpectSame(map, ref, keys, "set " + std::to_string(s));
    }
    ExpectSame(map, ref, keys, "set " + std::to_string(s) + " at the end");
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.Find(keys.front()), nullptr);
    EXPECT_THROW(map.at(keys.front()), std::out_of_range);
  }
}

TEST(LabelText, FormatsLocAndTheAddressInUppercaseHex) {
  const std::vector<std::pair<ea_t, std::string>> cases = {
      {0, "loc_0:\n"},
      {0xA, "loc_A:\n"},
      {0x401000, "loc_401000:\n"},
      {0x8049ABC, "loc_8049ABC:\n"},
      {0xFFFFFFFF, "loc_FFFFFFFF:\n"},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(LabelText(address).view(), text);
}

}  // namespace
}  // namespace dravlen
