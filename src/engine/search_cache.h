// The leading byte tokens of search texts, read once per run.
//
// The matcher interprets a search text at every trial (engine/matcher.h),
// but most texts start with hex pairs, masked pairs and "--", which do
// nothing but compare bytes. Those are read once per text into a list of
// values and masks, and a trial compares them all before it interprets the
// rest. Over a range the same few texts are tried millions of times.
//
// Texts are found by the address of their characters and checked against a
// copy of them, so a text changed in place, or a new one at the address of
// a freed one, is read again: what a trial compares is always its text of
// the moment.
//
// Example: "8B45--C0:F0-=[x]" reads as the values 8B 45 00 C0 and the masks
// FF FF 00 F0, the text going on at "-=[x]" (position 10).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace dravlen {

class SearchCache {
 public:
  struct Leading {
    std::string text;            // the characters it was read from
    std::vector<uint8_t> value;  // per token, already masked
    std::vector<uint8_t> mask;   // 0 for "--"
    uint32_t rest = 0;           // the position after them
  };

  // The leading byte tokens of text, which has length characters before its
  // NUL. The reference is good until the next call.
  const Leading& Get(const char* text, uint32_t length);

 private:
  // Texts kept at most: rule files hold thousands, and a run that makes new
  // texts without end (a fuzzer) starts over rather than grow.
  static constexpr size_t kMaxTexts = size_t{1} << 16;

  std::unordered_map<const char*, Leading> texts_;
  // The entries found last, by the address of their characters, so that the
  // few texts a range tries over and over skip the map's lookup. Entries of
  // the map stay where they are until it is cleared.
  static constexpr size_t kRecent = 64;
  struct Recent {
    const char* text = nullptr;
    Leading* leading = nullptr;
  };
  Recent recent_[kRecent];
};

}  // namespace dravlen
