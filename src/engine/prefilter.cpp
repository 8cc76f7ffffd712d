#include "engine/prefilter.h"

#include <algorithm>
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

  // Each pattern with the pairs it is filed under, per offset, in table
  // order, so that every pair's list comes out sorted by index.
  std::vector<std::pair<uint32_t, Entry>> filed[kOffsets];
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
    auto accepted = [&](int k) {
      std::vector<uint8_t> bytes;
      for (int v = 0; v < 256; ++v)
        if ((v & mask[k]) == value[k]) bytes.push_back(static_cast<uint8_t>(v));
      return bytes;
    };
    const std::vector<uint8_t> first = accepted(0);
    int offset = 1;
    for (int k = 1; k <= kOffsets; ++k) {
      if (mask[k] == 0xFF) {
        offset = k;
        break;
      }
    }
    const std::vector<uint8_t> second = accepted(offset);
    if (first.size() * second.size() > kMaxPairs) {
      always_.push_back(e);
      continue;
    }
    for (uint8_t b0 : first)
      for (uint8_t b1 : second) filed[offset - 1].emplace_back(uint32_t{b0} | uint32_t{b1} << 8, e);
  }
  for (int t = 0; t < kOffsets; ++t) {
    Table& table = tables_[t];
    table = Table{};
    if (filed[t].empty()) continue;
    table.start.assign(65536 + 1, 0);
    for (const auto& f : filed[t]) ++table.start[f.first + 1];
    for (size_t k = 1; k < table.start.size(); ++k) table.start[k] += table.start[k - 1];
    table.entries.resize(filed[t].size());
    std::vector<uint32_t> fill(table.start.begin(), table.start.end() - 1);
    for (const auto& f : filed[t]) table.entries[fill[f.first]++] = f.second;
    // Two bit sets in front of the lists, small enough to stay in the cache:
    // most addresses are decided by them alone.
    table.pairs.assign(65536 / 64, 0);
    for (const auto& f : filed[t]) {
      table.firstBytes[(f.first & 0xFF) / 64] |= uint64_t{1} << (f.first % 64);
      table.pairs[f.first / 64] |= uint64_t{1} << (f.first % 64);
    }
  }
}

void Prefilter::Candidates(ea_t address, std::vector<uint32_t>& out) const {
  out.clear();
  if (patterns_.empty()) return;
  uint64_t window = get_byte(address);
  uint32_t have = 1;  // bytes of the window read so far
  const uint32_t b0 = static_cast<uint32_t>(window);
  auto read = [&](uint32_t upto) {
    for (; have < upto; ++have) window |= uint64_t{get_byte(address + have)} << (8 * have);
  };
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
  for (int t = 0; t < kOffsets; ++t) {
    const Table& table = tables_[t];
    if (!((table.firstBytes[b0 / 64] >> (b0 % 64)) & 1)) continue;
    read(static_cast<uint32_t>(t) + 2);
    const uint32_t pair = b0 | static_cast<uint32_t>((window >> (8 * (t + 1))) & 0xFF) << 8;
    if (!((table.pairs[pair / 64] >> (pair % 64)) & 1)) continue;
    const Entry* end = table.entries.data() + table.start[pair + 1];
    for (const Entry* e = table.entries.data() + table.start[pair]; e != end; ++e)
      if (pass(*e)) out.push_back(e->index);
  }
  for (const Entry& e : always_)
    if (pass(e)) out.push_back(e.index);
  // Each pattern is on one list at most; the walk wants them in table order.
  std::sort(out.begin(), out.end());
}
