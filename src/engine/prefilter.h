// A first-bytes filter in front of the pattern walk of CleanAddress.
//
// Most trials over a range fail on their first few bytes: a search text that
// starts with hex pairs (with masks) and "--" fails, with no effect but the
// two Cancel polls made before it, as soon as one of those bytes differs.
// The filter reads the leading byte tokens of every search text once (its
// prefix, up to kPrefixBytes positions) and files each pattern under every
// pair of first two bytes that its prefix accepts, like the two-byte atoms of
// a multi-pattern scanner. At an address, the pair of bytes there selects a
// short list, and each pattern on it is checked against its whole prefix (up
// to eight bytes, read only as far as some pattern on the list looks); only
// the patterns that pass run, in table order, and the others only poll.
//
// Example: the search texts "8B45--C0" (pattern 0), "8B:F8C0" (1) and
// "E8[off:4]" (2). Pattern 0 is filed under 8B 45; pattern 1 under 88 C0 to
// 8F C0 (eight pairs); pattern 2, whose prefix is the one byte E8, under the
// 256 pairs E8 00 to E8 FF. Over the bytes 89 C0 the list of 89 C0 holds
// pattern 1 alone, whose prefix 89 C0 passes: only its trial runs.
//
// A token is part of a prefix only when its failure is silent: a hex pair
// followed by a ":" and no valid mask reports a syntax error whatever the
// byte, so the prefix ends before it. An empty search text never matches and
// is never a candidate. A prefix that accepts more than kMaxPairs pairs (one
// that starts with "--", say) is checked at every address instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/kernel.h"
#include "rules/rule_base.h"

// A switch for tests: with it cleared, every pattern is tried. The results
// are the same either way.
extern bool PrefilterEnabled;

constexpr int kPrefixBytes = 8;

class Prefilter {
 public:
  // Rebuilds the index when PatternTable has changed since the last call.
  void Sync() {
    if (!built_ || version_ != PatternTable.Version()) Build();
  }

  size_t size() const { return patterns_.size(); }
  const CPattern& pattern(size_t i) const { return *patterns_[i]; }

  // Fills out with the indices, in table order, of the patterns whose prefix
  // accepts the bytes at address as get_byte reads them now.
  void Candidates(ea_t address, std::vector<uint32_t>& out) const;

  // The leading byte tokens of a search text: for each position, the value
  // and mask a byte must match (mask 0 for "--"). Returns their number.
  static int ReadPrefix(const char* text, uint8_t (&value)[kPrefixBytes],
                        uint8_t (&mask)[kPrefixBytes]);

 private:
  static constexpr size_t kMaxPairs = 4096;

  void Build();

  struct Entry {
    uint64_t value;  // prefix bytes, first in the low byte, already masked
    uint64_t mask;
    uint32_t index;
    uint32_t length;  // bytes up to the last one the mask looks at
  };

  bool built_ = false;
  uint64_t version_ = 0;
  std::vector<const CPattern*> patterns_;  // table order
  uint64_t firstBytes_[4] = {};            // bit set: some list starts with this byte
  std::vector<uint64_t> pairs_;            // bit set: this pair's list is not empty
  std::vector<uint32_t> start_;            // per pair of first bytes, into entries_
  std::vector<Entry> entries_;
  std::vector<Entry> always_;  // checked at every address
};
