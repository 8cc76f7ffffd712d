// A first-bytes filter in front of the pattern walk of CleanAddress.
//
// Most trials over a range fail on their first few bytes: a search text that
// starts with hex pairs (with masks) and "--" fails, with no effect but the
// two Cancel polls made before it, as soon as one of those bytes differs.
// The filter reads the leading byte tokens of every search text once, and
// for each of the first kPrefixBytes positions keeps a table from byte value
// to the set of patterns (a bit per pattern, in table order) that accept it.
// At an address, ANDing the rows for the bytes there leaves the patterns
// whose trials can get past their prefix; only those run, the others only
// poll.
//
// Example: the search texts "8B45--" (pattern 0), "8B:F8C0" (1) and
// "E8[off:4]" (2). Position 0 accepts 0x8B for pattern 0, 0x88..0x8F for 1
// and 0xE8 for 2; position 1 accepts 0x45 for 0, 0xC0 for 1 and anything for
// 2 (its prefix ends with the capture). Over the bytes 89 C0 the rows give
// {1} & {1, 2} = {1}: only pattern 1 runs.
//
// A token is part of a prefix only when its failure is silent: a hex pair
// followed by a ":" and no valid mask reports a syntax error whatever the
// byte, so the prefix ends before it. An empty search text never matches and
// is never a candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/kernel.h"

class CPattern;

// A switch for tests: with it cleared, every pattern is tried. The results
// are the same either way.
extern bool PrefilterEnabled;

constexpr int kPrefixBytes = 4;

class Prefilter {
 public:
  // Rebuilds the tables when PatternTable has changed since the last call.
  void Sync();

  size_t size() const { return patterns_.size(); }
  size_t words() const { return words_; }
  const CPattern& pattern(size_t i) const { return *patterns_[i]; }

  // Sets in bits (words() words) the patterns whose prefix accepts the bytes
  // at address, as get_byte reads them now.
  void Candidates(ea_t address, uint64_t* bits) const;

  // The leading byte tokens of a search text: for each position, the value
  // and mask a byte must match (mask 0 for "--"). Returns their number.
  static int ReadPrefix(const char* text, uint8_t (&value)[kPrefixBytes],
                        uint8_t (&mask)[kPrefixBytes]);

 private:
  bool built_ = false;
  uint64_t version_ = 0;
  std::vector<const CPattern*> patterns_;  // table order
  size_t words_ = 0;
  int depth_ = 0;               // positions that some pattern constrains
  std::vector<uint64_t> rows_;  // [position][byte value][word]
};
