#include "engine/prefilter.h"

#include <cstring>

#include "engine/syntax.h"
#include "rules/rule_base.h"

bool PrefilterEnabled = true;

int Prefilter::ReadPrefix(const char* text, uint8_t (&value)[kPrefixBytes],
                          uint8_t (&mask)[kPrefixBytes]) {
  int n = 0;
  const char* p = text;
  while (n < kPrefixBytes) {
    if (p[0] == '-' && p[1] == '-') {
      value[n] = 0;
      mask[n] = 0;
      p += 2;
    } else if (IsHexPair(p)) {
      uint8_t m = 0xFF;
      if (p[2] == ':') {
        if (!IsHexPair(p + 3)) break;  // a syntax error is reported whatever the byte
        m = ParseHexPair(p + 3);
      }
      value[n] = ParseHexPair(p) & m;
      mask[n] = m;
      p += p[2] == ':' ? 5 : 2;
    } else {
      break;
    }
    ++n;
  }
  return n;
}

void Prefilter::Sync() {
  if (built_ && version_ == PatternTable.Version()) return;
  built_ = true;
  version_ = PatternTable.Version();
  patterns_.clear();
  PatternTable.ForEach(
      [&](const std::string&, std::unique_ptr<CPattern>& p) { patterns_.push_back(p.get()); });
  words_ = (patterns_.size() + 63) / 64;
  rows_.assign(static_cast<size_t>(kPrefixBytes) * 256 * words_, 0);
  depth_ = 0;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const std::string& search = patterns_[i]->SearchText();
    if (search.empty()) continue;  // never matched: never a candidate
    uint8_t value[kPrefixBytes], mask[kPrefixBytes];
    int n = ReadPrefix(search.c_str(), value, mask);
    if (n > depth_) depth_ = n;
    const uint64_t bit = uint64_t{1} << (i % 64);
    for (int k = 0; k < kPrefixBytes; ++k) {
      uint64_t* row = &rows_[(static_cast<size_t>(k) * 256) * words_ + i / 64];
      for (int v = 0; v < 256; ++v)
        if (k >= n || (static_cast<uint8_t>(v) & mask[k]) == value[k])
          row[static_cast<size_t>(v) * words_] |= bit;
    }
  }
}

void Prefilter::Candidates(ea_t address, uint64_t* bits) const {
  if (words_ == 0) return;
  const uint64_t* row = &rows_[static_cast<size_t>(get_byte(address)) * words_];
  uint64_t any = 0;
  for (size_t w = 0; w < words_; ++w) any |= bits[w] = row[w];
  for (int k = 1; k < depth_ && any != 0; ++k) {
    row =
        &rows_[(static_cast<size_t>(k) * 256 + get_byte(address + static_cast<ea_t>(k))) * words_];
    any = 0;
    for (size_t w = 0; w < words_; ++w) any |= bits[w] &= row[w];
  }
}
