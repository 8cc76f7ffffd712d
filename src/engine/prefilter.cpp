#include "engine/prefilter.h"

#include <algorithm>
#include <cstring>

#include "engine/syntax.h"
#include "rules/rule_base.h"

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
  // Marked built only at the end: an allocation that fails on the way leaves
  // the index to be built again at the next address, never half used.
  built_ = false;
  merge_.valid = false;
  patterns_.clear();
  PatternTable.ForEach(
      [&](const std::string&, std::unique_ptr<CPattern>& p) { patterns_.push_back(p.get()); });

  // Each pattern with the pairs it is filed under, per offset, in table
  // order, so that every pair's list comes out sorted by index.
  struct Filed {
    uint32_t pair;
    Entry entry;
    uint32_t third;  // into thirds: the bytes accepted after the pair's second
  };
  // Per pattern filed, the bytes its prefix accepts after the pair: a pattern
  // filed under many pairs shares one list.
  std::vector<std::vector<uint8_t>> thirds;
  std::vector<Filed> filed[kOffsets];
  always_.clear();
  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    const std::string& search = patterns_[i]->SearchText();
    if (search.empty()) continue;  // never matched: never a candidate
    uint8_t value[kPrefixBytes] = {}, mask[kPrefixBytes] = {};
    int n = ReadPrefix(search.c_str(), value, mask);
    Entry e{0, 0, i};
    for (int k = 0; k < n; ++k) {
      e.value |= uint64_t{value[k]} << (8 * k);
      e.mask |= uint64_t{mask[k]} << (8 * k);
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
    const uint32_t third = static_cast<uint32_t>(thirds.size());
    thirds.push_back(accepted(offset + 1));
    for (uint8_t b0 : first)
      for (uint8_t b1 : second)
        filed[offset - 1].push_back(Filed{uint32_t{b0} | uint32_t{b1} << 8, e, third});
  }
  for (int t = 0; t < kOffsets; ++t) {
    Table& table = tables_[t];
    table = Table{};
    table.pairs.assign(65536 / 64, 0);  // also for an empty table: tested without a branch
    table.triples.assign(65536, 0);
    if (filed[t].empty()) continue;
    // Per pair, the count of its entries; then the lists in pair order.
    std::vector<uint32_t> count(65536, 0);
    for (const auto& f : filed[t]) ++count[f.pair];
    for (const auto& f : filed[t])
      for (uint8_t c : thirds[f.third]) table.triples[Triple(f.pair, c)] = 1;
    table.rank.assign(65536 / 64, 0);
    std::vector<uint32_t> fill(65536, 0);
    uint32_t lists = 0, total = 0;
    for (uint32_t pair = 0; pair < 65536; ++pair) {
      if (pair % 64 == 0) table.rank[pair / 64] = lists;
      if (count[pair] == 0) continue;
      table.pairs[pair / 64] |= uint64_t{1} << (pair % 64);
      table.start.push_back(total);
      fill[pair] = total;
      total += count[pair];
      ++lists;
    }
    table.start.push_back(total);
    table.entries.resize(total);
    for (const auto& f : filed[t]) table.entries[fill[f.pair]++] = f.entry;
  }
  version_ = PatternTable.Version();
  built_ = true;
}

namespace {

// Bits set in x, without the library call that a build for the plain x86-64
// instruction set makes of __builtin_popcountll.
inline uint32_t BitCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

}  // namespace

void Prefilter::Refill(ea_t address) {
  windowStart_ = address;
  if (address <= BADADDR - (kWindow - 1)) {
    get_many_bytes(address, window_, kWindow);
    windowSize_ = kWindow;
  } else {
    // At the top of the address space the bytes wrap round, as get_byte's
    // addresses do; a bulk read is not asked to.
    for (int k = 0; k < kPrefixBytes; ++k)
      window_[k] = get_byte(static_cast<ea_t>(address + static_cast<ea_t>(k)));
    windowSize_ = kPrefixBytes;
  }
}

uint32_t Prefilter::Hits(uint64_t bytes, uint32_t (&pairs)[3]) const {
  const uint32_t b0 = static_cast<uint32_t>(bytes & 0xFF);
  uint32_t hits = 0;
  for (int t = 0; t < kOffsets; ++t) {
    pairs[t] = b0 | static_cast<uint32_t>((bytes >> (8 * (t + 1))) & 0xFF) << 8;
    hits |= static_cast<uint32_t>((tables_[t].pairs[pairs[t] / 64] >> (pairs[t] % 64)) & 1) << t;
  }
  return hits;
}

// Walks the list of each pair that has one and the patterns checked at
// every address; the whole prefix is one masked compare of eight bytes.
// found returns false to stop.
template <typename F>
void Prefilter::ForEachPassing(uint64_t bytes, uint32_t hits, const uint32_t (&pairs)[kOffsets],
                               F&& found) const {
  for (int t = 0; t < kOffsets; ++t) {
    if (!((hits >> t) & 1)) continue;
    const Table& table = tables_[t];
    const uint32_t pair = pairs[t];
    const uint64_t word = table.pairs[pair / 64];
    const uint32_t list =
        table.rank[pair / 64] + BitCount(word & ((uint64_t{1} << (pair % 64)) - 1));
    const Entry* end = table.entries.data() + table.start[list + 1];
    for (const Entry* e = table.entries.data() + table.start[list]; e != end; ++e)
      if ((bytes & e->mask) == e->value && !found(e->index)) return;
  }
  for (const Entry& e : always_)
    if ((bytes & e.mask) == e.value && !found(e.index)) return;
}

bool Prefilter::Any(uint64_t bytes) const {
  uint32_t pairs[kOffsets];
  const uint32_t hits = Hits(bytes, pairs);
  if (hits == 0 && always_.empty()) return false;
  bool any = false;
  ForEachPassing(bytes, hits, pairs, [&](uint32_t) { return !(any = true); });
  return any;
}

ea_t Prefilter::NextCandidate(ea_t from, ea_t limit) {
  if (patterns_.empty()) return limit;
  const uint8_t* triples0 = tables_[0].triples.data();
  const uint8_t* triples1 = tables_[1].triples.data();
  const uint8_t* triples2 = tables_[2].triples.data();
  const bool always = !always_.empty();
  ea_t address = from;
  while (address < limit) {
    Bytes(address);  // the window now holds address and the bytes after it
    const uint8_t* w = window_ + (address - windowStart_);
    // The addresses whose eight bytes all lie in the window.
    const uint32_t inWindow = windowSize_ - kPrefixBytes - (address - windowStart_) + 1;
    const uint32_t span = limit - address < inWindow ? limit - address : inWindow;
    // Per offset, the triple's entry; only an address with one set is
    // looked at in full (a hash may set an entry no pattern needs).
    for (const uint8_t *p = w, *stop = w + span; p != stop; ++p) {
      const uint32_t b0 = p[0];
      const uint32_t q0 = b0 | uint32_t{p[1]} << 8;
      const uint32_t q1 = b0 | uint32_t{p[2]} << 8;
      const uint32_t q2 = b0 | uint32_t{p[3]} << 8;
      const uint32_t hit =
          triples0[Triple(q0, p[2])] | triples1[Triple(q1, p[3])] | triples2[Triple(q2, p[4])];
      if (hit != 0 || always) {
        const ea_t at = address + static_cast<ea_t>(p - w);
        if (Any(Bytes(at))) return at;
      }
    }
    address += span;
  }
  return limit;
}

uint32_t Prefilter::Next(ea_t address, uint32_t from) {
  const uint32_t n = static_cast<uint32_t>(patterns_.size());
  if (from >= n) return n;
  const uint64_t bytes = Bytes(address);
  Merge& m = merge_;
  if (!m.valid || m.bytes != bytes || from < m.from) {
    m.valid = false;
    m.bytes = bytes;
    m.lists = 0;
    auto enter = [&](const Entry* begin, const Entry* end) {
      m.at[m.lists] = std::lower_bound(begin, end, from,
                                       [](const Entry& e, uint32_t i) { return e.index < i; });
      m.end[m.lists] = end;
      ++m.lists;
    };
    uint32_t pairs[kOffsets];
    const uint32_t hits = Hits(bytes, pairs);
    for (int t = 0; t < kOffsets; ++t) {
      if (!((hits >> t) & 1)) continue;
      const Table& table = tables_[t];
      const uint32_t pair = pairs[t];
      const uint32_t list = table.rank[pair / 64] +
                            BitCount(table.pairs[pair / 64] & ((uint64_t{1} << (pair % 64)) - 1));
      enter(table.entries.data() + table.start[list], table.entries.data() + table.start[list + 1]);
    }
    if (!always_.empty()) enter(always_.data(), always_.data() + always_.size());
    m.valid = true;
  } else {
    for (int k = 0; k < m.lists; ++k)
      while (m.at[k] != m.end[k] && m.at[k]->index < from) ++m.at[k];
  }
  m.from = from;
  // Each pattern is on one of the lists at most: the smallest index at the
  // heads is the next one to look at.
  for (;;) {
    int best = -1;
    uint32_t bestIndex = n;
    for (int k = 0; k < m.lists; ++k)
      if (m.at[k] != m.end[k] && m.at[k]->index < bestIndex) {
        best = k;
        bestIndex = m.at[k]->index;
      }
    if (best < 0) return n;
    const Entry& e = *m.at[best];
    if ((bytes & e.mask) == e.value) return e.index;
    ++m.at[best];
  }
}

void Prefilter::Candidates(ea_t address, std::vector<uint32_t>& out) {
  out.clear();
  const uint32_t n = static_cast<uint32_t>(patterns_.size());
  for (uint32_t i = Next(address, 0); i < n; i = Next(address, i + 1)) out.push_back(i);
}
