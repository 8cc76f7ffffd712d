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

void Prefilter::Build() {
  built_ = true;
  version_ = PatternTable.Version();
  patterns_.clear();
  PatternTable.ForEach(
      [&](const std::string&, std::unique_ptr<CPattern>& p) { patterns_.push_back(p.get()); });

  // Each pattern with the pairs of first bytes it accepts, in table order, so
  // that every pair's list comes out sorted by index.
  std::vector<std::pair<uint32_t, Entry>> filed;
  always_.clear();
  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    const std::string& search = patterns_[i]->SearchText();
    if (search.empty()) continue;  // never matched: never a candidate
    uint8_t value[kPrefixBytes] = {}, mask[kPrefixBytes] = {};
    int n = ReadPrefix(search.c_str(), value, mask);
    Entry e{0, 0, i, 0};
    for (int k = 0; k < n; ++k) {
      e.value |= uint64_t{value[k]} << (8 * k);
      e.mask |= uint64_t{mask[k]} << (8 * k);
      if (mask[k] != 0) e.length = static_cast<uint32_t>(k) + 1;
    }
    std::vector<uint8_t> first, second;
    for (int v = 0; v < 256; ++v) {
      if ((v & (e.mask & 0xFF)) == (e.value & 0xFF)) first.push_back(static_cast<uint8_t>(v));
      if ((v & ((e.mask >> 8) & 0xFF)) == ((e.value >> 8) & 0xFF))
        second.push_back(static_cast<uint8_t>(v));
    }
    if (first.size() * second.size() > kMaxPairs) {
      always_.push_back(e);
      continue;
    }
    for (uint8_t b0 : first)
      for (uint8_t b1 : second) filed.emplace_back(uint32_t{b0} | uint32_t{b1} << 8, e);
  }
  start_.assign(65536 + 1, 0);
  for (const auto& f : filed) ++start_[f.first + 1];
  for (size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
  entries_.resize(filed.size());
  std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
  for (const auto& f : filed) entries_[fill[f.first]++] = f.second;
  // Two bit sets in front of the lists, small enough to stay in the cache:
  // most addresses are decided by them alone.
  std::memset(firstBytes_, 0, sizeof firstBytes_);
  pairs_.assign(65536 / 64, 0);
  for (const auto& f : filed) {
    firstBytes_[(f.first & 0xFF) / 64] |= uint64_t{1} << (f.first % 64);
    pairs_[f.first / 64] |= uint64_t{1} << (f.first % 64);
  }
}

void Prefilter::Candidates(ea_t address, std::vector<uint32_t>& out) const {
  out.clear();
  if (patterns_.empty()) return;
  const Entry* a = nullptr;
  const Entry* aEnd = nullptr;
  const Entry* b = always_.data();
  const Entry* bEnd = b + always_.size();
  uint64_t window = get_byte(address);
  uint32_t have = 1;  // bytes of the window read so far
  if ((firstBytes_[window / 64] >> (window % 64)) & 1) {
    window |= uint64_t{get_byte(address + 1)} << 8;
    have = 2;
    if ((pairs_[window / 64] >> (window % 64)) & 1) {
      a = entries_.data() + start_[window];
      aEnd = entries_.data() + start_[window + 1];
    }
  }
  if (a == aEnd && b == bEnd) return;
  // Bytes are read one at a time, and only while the pattern at hand still
  // agrees with those read so far.
  auto pass = [&](const Entry& e) {
    uint64_t known = have >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * have)) - 1;
    if ((window & e.mask & known) != (e.value & known)) return false;
    while (have < e.length) {
      uint64_t byte = uint64_t{get_byte(address + have)} << (8 * have);
      uint64_t m = uint64_t{0xFF} << (8 * have);
      window |= byte;
      ++have;
      if ((byte & e.mask) != (e.value & m)) return false;
    }
    return true;
  };
  // Both lists are in table order: merge them.
  while (a != aEnd || b != bEnd) {
    const Entry& e = (b == bEnd || (a != aEnd && a->index < b->index)) ? *a++ : *b++;
    if (pass(e)) out.push_back(e.index);
  }
}
