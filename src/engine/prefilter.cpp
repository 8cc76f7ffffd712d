#include "engine/prefilter.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "engine/syntax.h"
#include "rules/rule_base.h"

namespace dravlen {

int Prefilter::ReadPrefix(const char* text, uint8_t (&value)[kPrefixBytes],
                          uint8_t (&mask)[kPrefixBytes]) {
  int n = 0;
  const char* p = text;
  while (n < kPrefixBytes) {
    const uint32_t taken = ReadByteToken(p, value[n], mask[n]);
    if (taken == 0) break;
    p += taken;
    ++n;
  }
  return n;
}

Prefilter::Entry Prefilter::Packed(uint32_t index, const uint8_t* value, const uint8_t* mask,
                                   int n) {
  Prefilter::Entry e{0, 0, index};
  for (int k = 0; k < n && k < kPrefixBytes; ++k) {
    e.value |= uint64_t{value[k]} << (8 * k);
    e.mask |= uint64_t{mask[k]} << (8 * k);
  }
  return e;
}

void Prefilter::Build() {
  // Marked built only at the end: an allocation that fails on the way leaves
  // the index to be built again at the next address, never half used.
  built_ = false;
  merge_.valid = false;
  TakeScanner(true);
  scanner_.reset();
  scanner_tried_ = false;
  everywhere_ = false;
  Forget();
  window_.resize(kMaxScan + kScanBytes - 1);
  marks_.resize(kMaxScan / 64);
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
    const std::string& search = patterns_[i]->GetSearch();
    if (search.empty()) continue;  // never matched: never a candidate
    uint8_t value[kPrefixBytes] = {}, mask[kPrefixBytes] = {};
    int n = ReadPrefix(search.c_str(), value, mask);
    const Entry e = Packed(i, value, mask, n);
    if (e.mask == 0) everywhere_ = true;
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
    // Emptied, not made anew: a build uses the storage of the last one.
    table.rank.clear();
    table.start.clear();
    table.entries.clear();
    table.pairs.assign(65536 / 64, 0);  // also for an empty table: tested without a branch
    table.triples.assign(65536, 0);
    if (filed[t].empty()) continue;
    // Per pair, the count of its entries; then the lists in pair order.
    std::vector<uint32_t>& count = count_;
    count.assign(65536, 0);
    for (const auto& f : filed[t]) ++count[f.pair];
    for (const auto& f : filed[t])
      for (uint8_t c : thirds[f.third]) table.triples[Triple(f.pair, c)] = 1;
    table.rank.assign(65536 / 64, 0);
    std::vector<uint32_t>& fill = fill_;
    fill.assign(65536, 0);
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

void Prefilter::Refill(ea_t address, uint32_t size) {
  window_start_ = address;
  window_writes_ = g_database_writes;
  scanned_ = 0;
  if (address <= BADADDR - (size - 1)) {
    get_many_bytes(address, window_.data(), size);
    window_size_ = size;
  } else {
    // At the top of the address space the bytes wrap round, as get_byte's
    // addresses do; a bulk read is not asked to.
    for (int k = 0; k < kPrefixBytes; ++k)
      window_[k] = get_byte(static_cast<ea_t>(address + static_cast<ea_t>(k)));
    window_size_ = kPrefixBytes;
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

// ---- Hyperscan -------------------------------------------------------------

struct Prefilter::Scanner {
  hs_database_t* database = nullptr;
  hs_scratch_t* scratch = nullptr;
  // Per expression, how far its end lies from the address of the prefixes
  // that hold it (a match that ends at byte e is theirs at e - reach), and
  // the prefixes: entries from first[id] up to first[id + 1].
  std::vector<uint8_t> reach;
  std::vector<uint32_t> first;
  std::vector<Entry> entries;
  // The expressions, by id.
  std::vector<std::string> texts;
  // Per pattern, whether its expression holds every leading byte token of
  // its search text (so a match means the trial's compare of them passes).
  std::vector<bool> held_all;
  // Set by the worker when database and scratch are made, or failed.
  std::atomic<bool> done{false};
  bool ok = false;

  // Compiles the expressions: only Hyperscan is called, never the host, so
  // it may run on a thread of its own.
  //
  // Every expression asks for its start of match. Without that, Hyperscan
  // also builds one automaton of all expressions together for blocks of a
  // few dozen bytes, and building it is most of the compile: with some
  // hundreds of short runs of exact bytes it took 80 MB of heap and half a
  // second (1,000 prefixes drawn from x86 code; 6 MB and 30 ms with the
  // start). Every expression here has a fixed length, so its start is its
  // end less that length, found without tracking anything while scanning:
  // the scan rate measured the same.
  void Compile() noexcept {
    try {
      std::vector<const char*> pointers;
      std::vector<unsigned> ids, flags;
      for (const std::string& text : texts) {
        ids.push_back(static_cast<unsigned>(pointers.size()));
        pointers.push_back(text.c_str());
        flags.push_back(HS_FLAG_DOTALL | HS_FLAG_SOM_LEFTMOST);
      }
      hs_compile_error_t* error = nullptr;
      if (hs_compile_multi(pointers.data(), flags.data(), ids.data(),
                           static_cast<unsigned>(pointers.size()), HS_MODE_BLOCK, nullptr,
                           &database, &error) != HS_SUCCESS) {
        // The own scan finds the same addresses.
        hs_free_compile_error(error);
      } else {
        ok = hs_alloc_scratch(database, &scratch) == HS_SUCCESS;
      }
    } catch (...) {
      ok = false;  // out of memory: the own scan goes on
    }
    done.store(true, std::memory_order_release);
  }

  ~Scanner() {
    hs_free_scratch(scratch);
    hs_free_database(database);
  }
};

void Prefilter::ScannerDeleter::operator()(Scanner* scanner) const {
  delete scanner;
}

struct Prefilter::ScanContext {
  const Scanner* scanner;
  const uint8_t* bytes;
  uint64_t* marks;
  std::vector<uint64_t>* found;
  bool overflow;
  unsigned long long count;  // addresses covered; each has its kScanBytes bytes
};

// An expression found: the address its prefixes would start at is marked when
// one of them accepts the bytes there, and each that does is kept with it.
int Prefilter::OnMatch(unsigned id, unsigned long long, unsigned long long to, unsigned,
                       void* context) {
  auto* c = static_cast<ScanContext*>(context);
  const Scanner& scanner = *c->scanner;
  const unsigned long long reach = scanner.reach[id];
  if (to < reach) return 0;  // an address of the block before, which covered it
  const unsigned long long start = to - reach;
  if (start >= c->count) return 0;
  uint64_t bytes;
  std::memcpy(&bytes, c->bytes + start, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
  const Entry* end = scanner.entries.data() + scanner.first[id + 1];
  for (const Entry* e = scanner.entries.data() + scanner.first[id]; e != end; ++e) {
    if ((bytes & e->mask) == e->value) {
      c->marks[start / 64] |= uint64_t{1} << (start % 64);
      if (c->found->size() < kMaxFound)
        c->found->push_back(start << 32 | e->index);
      else
        c->overflow = true;
    }
  }
  return 0;
}

namespace {

// One token of a prefix as an expression: a byte, any byte, or the class of
// the bytes the mask lets through.
void AppendToken(std::string& out, uint8_t value, uint8_t mask) {
  static const char* hex = "0123456789abcdef";
  auto byte = [&](unsigned b) {
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 15];
  };
  if (mask == 0xFF) {
    byte(value);
  } else if (mask == 0) {
    out += '.';
  } else {
    out += '[';
    for (unsigned b = 0; b < 256; ++b)
      if ((b & mask) == value) byte(b);
    out += ']';
  }
}

}  // namespace

std::unique_ptr<Prefilter::Scanner, Prefilter::ScannerDeleter> Prefilter::MakeScanner(bool whole) {
  // Unless whole, each prefix gives its longest run of exact bytes, its
  // literal, when that has kMinLiteral bytes; a shorter one would be found
  // too often, so such a prefix is looked for whole, with its "." and byte
  // classes. Prefixes that share an expression at the same place share it.
  // Literals compile in microseconds where classes take milliseconds each.
  std::map<std::pair<std::string, uint8_t>, unsigned> expressions;
  std::vector<std::pair<unsigned, Entry>> held;  // expression, prefix
  auto scanner = std::unique_ptr<Scanner, ScannerDeleter>(new Scanner);
  scanner->held_all.assign(patterns_.size(), false);
  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    const std::string& search = patterns_[i]->GetSearch();
    if (search.empty()) continue;
    // Every leading byte token must match for the trial to get anywhere,
    // so the expression may hold more of them than the prefix does.
    uint8_t value[kScanBytes + 1] = {}, mask[kScanBytes + 1] = {};
    int n = 0;
    for (const char* p = search.c_str(); n <= kScanBytes; ++n) {
      const uint32_t taken = ReadByteToken(p, value[n], mask[n]);
      if (taken == 0) break;
      p += taken;
    }
    // Whether the expression can hold every leading token.
    const bool all = n <= kScanBytes;
    n = std::min(n, kScanBytes);
    const Entry e = Packed(i, value, mask, n);
    // A byte that may be anything only asks that it exists, and every
    // address a block covers has all its kScanBytes bytes.
    while (n > 0 && mask[n - 1] == 0) --n;
    int best = 0, bestLength = 0;
    for (int k = 0; k < n;) {
      int length = 0;
      while (k + length < n && mask[k + length] == 0xFF) ++length;
      if (length > bestLength) {
        best = k;
        bestLength = length;
      }
      k += length + 1;
    }
    std::string expression;
    if (bestLength >= kMinLiteral && !whole) {
      for (int k = best; k < best + bestLength; ++k) AppendToken(expression, value[k], 0xFF);
    } else {
      best = 0;
      bestLength = n;
      for (int k = 0; k < n; ++k) AppendToken(expression, value[k], mask[k]);
      scanner->held_all[i] = all;
    }
    auto [at, added] = expressions.try_emplace({std::move(expression), static_cast<uint8_t>(best)},
                                               static_cast<unsigned>(expressions.size()));
    if (added) scanner->reach.push_back(static_cast<uint8_t>(best + bestLength));
    held.emplace_back(at->second, e);
  }
  if (expressions.empty()) return nullptr;
  // The prefixes grouped by expression, each group in table order.
  scanner->first.assign(expressions.size() + 1, 0);
  for (const auto& h : held) ++scanner->first[h.first + 1];
  for (size_t id = 0; id < expressions.size(); ++id) scanner->first[id + 1] += scanner->first[id];
  scanner->entries.resize(held.size());
  std::vector<uint32_t> fill(scanner->first.begin(), scanner->first.end() - 1);
  for (const auto& [id, e] : held) scanner->entries[fill[id]++] = e;
  scanner->texts.resize(expressions.size());
  for (auto& [key, id] : expressions) scanner->texts[id] = key.first;
  return scanner;
}

void Prefilter::BuildScanner(uint64_t range) {
  scanner_tried_ = true;
  if (hs_valid_platform() != HS_SUCCESS) return;
  // With many patterns, prefixes are looked for whole only over a long
  // range; their database is then compiled after one of literals, which is
  // ready several times sooner.
  std::vector<std::unique_ptr<Scanner, ScannerDeleter>> stages;
  const bool many = patterns_.size() > kWholeUpTo;
  if (many) stages.push_back(MakeScanner(false));
  if (!many || patterns_.size() <= range / whole_bytes_per_pattern)
    stages.push_back(MakeScanner(true));
  std::vector<Scanner*> jobs;
  for (auto& stage : stages)
    if (stage) jobs.push_back(stage.get());
  if (jobs.empty()) return;
  if (!compile_aside) {
    for (Scanner* job : jobs) job->Compile();
    for (auto& stage : stages)
      if (stage && stage->ok) scanner_ = std::move(stage);
    return;
  }
  // Compiled on a worker while the own scan covers the range; NextCandidate
  // takes each database when it is ready. A thread that cannot be made
  // leaves the own scan.
  try {
    worker_ = std::thread([jobs] {
      for (Scanner* job : jobs) job->Compile();
    });
  } catch (...) {
    return;
  }
  for (auto& stage : stages)
    if (stage) pending_.push_back(std::move(stage));
}

void Prefilter::TakeScanner(bool wait) {
  if (wait && worker_.joinable()) worker_.join();
  if (pending_.empty()) return;
  // The last database ready, if any; the worker no longer touches it, nor
  // any before it.
  size_t ready = pending_.size();
  while (ready > 0 && !pending_[ready - 1]->done.load(std::memory_order_acquire)) --ready;
  if (ready == 0) return;
  if (ready == pending_.size() && worker_.joinable()) worker_.join();
  for (size_t k = ready; k-- > 0;) {
    if (pending_[k]->ok) {
      scanner_ = std::move(pending_[k]);
      // The marks and candidates kept were the last database's.
      Forget();
      break;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready));
}

Prefilter::~Prefilter() {
  TakeScanner(true);
}

void Prefilter::SortFound(std::vector<uint64_t>& found) {
  uint64_t* f = found.data();
  const size_t size = found.size();
  size_t budget = 4 * size + 1024;
  for (size_t i = 1; i < size; ++i) {
    if (f[i] >= f[i - 1]) continue;
    const uint64_t x = f[i];
    size_t j = i;
    for (; j > 0 && f[j - 1] > x; --j) f[j] = f[j - 1];
    f[j] = x;
    const size_t moved = i - j;
    if (moved > budget) {
      std::sort(f, f + size);
      return;
    }
    budget -= moved;
  }
}

bool Prefilter::Scan(ea_t address, ea_t horizon) {
  const uint32_t count = horizon - address < scan_size_ ? horizon - address : scan_size_;
  const uint32_t size = count + kScanBytes - 1;
  if (address > BADADDR - (size - 1)) return false;  // at the top, bytes wrap round
  Refill(address, size);
  std::fill(marks_.begin(), marks_.begin() + (count + 63) / 64, 0);
  found_.clear();
  ScanContext context{scanner_.get(), window_.data(), marks_.data(), &found_, false, count};
  if (hs_scan(scanner_->database, reinterpret_cast<const char*>(window_.data()), size, 0,
              scanner_->scratch, OnMatch, &context) != HS_SUCCESS)
    return false;
  // Sorted by address, then by pattern, each pair once (a prefix is held by
  // one expression, which ends once at each place). Hyperscan reports in the
  // order the expressions end, and an address lies at most kScanBytes before
  // the end of a match that marks it, so the list is nearly sorted already:
  // an insertion sort moves each entry past the few found later that start
  // before it. Many prefixes that match at every address could make that
  // quadratic, so past a budget of moves a full sort finishes the job.
  SortFound(found_);
  found_at_ = 0;
  found_whole_ = !context.overflow;
  scanned_ = count;
  if (scan_size_ < kMaxScan) scan_size_ *= 2;
  return true;
}

ea_t Prefilter::NextCandidate(ea_t from, ea_t limit, ea_t horizon) {
  if (from >= limit) return limit;
  if (everywhere_) return from;
  if (!scanner_tried_ && horizon - from >= scan_at_least) BuildScanner(horizon - from);
  if (!pending_.empty()) TakeScanner(false);
  if (!scanner_) return OwnScan(from, limit);
  ea_t address = from;
  while (address < limit) {
    if (scanned_ == 0 || address < window_start_ || address - window_start_ >= scanned_) {
      if (!Scan(address, horizon)) return OwnScan(address, limit);
    }
    // The first mark from address up to limit or the end of the block.
    const uint32_t first = address - window_start_;
    const uint32_t stop = limit - window_start_ < scanned_ ? limit - window_start_ : scanned_;
    if (found_whole_) {
      // Every marked address has its patterns kept, in address order: the
      // first kept at or after address is the next mark.
      const size_t at = SeekFound(uint64_t{first} << 32);
      if (at < found_.size()) {
        const uint32_t hit = static_cast<uint32_t>(found_[at] >> 32);
        if (hit < stop) return window_start_ + hit;
      }
      address = window_start_ + stop;
      continue;
    }
    for (uint32_t at = first; at < stop; at = (at / 64 + 1) * 64) {
      const uint64_t word = marks_[at / 64] >> (at % 64);
      if (word == 0) continue;
      const uint32_t hit = at + static_cast<uint32_t>(std::countr_zero(word));
      if (hit < stop) return window_start_ + hit;
      break;
    }
    address = window_start_ + stop;
  }
  return limit;
}

ea_t Prefilter::OwnScan(ea_t from, ea_t limit) {
  if (patterns_.empty()) return limit;
  const uint8_t* triples0 = tables_[0].triples.data();
  const uint8_t* triples1 = tables_[1].triples.data();
  const uint8_t* triples2 = tables_[2].triples.data();
  const bool always = !always_.empty();
  ea_t address = from;
  while (address < limit) {
    Bytes(address);  // the window now holds address and the bytes after it
    const uint8_t* w = window_.data() + (address - window_start_);
    // The addresses whose eight bytes all lie in the window.
    const uint32_t inWindow = window_size_ - kPrefixBytes - (address - window_start_) + 1;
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

size_t Prefilter::SeekFound(uint64_t key) {
  const uint64_t* found = found_.data();
  const size_t size = found_.size();
  size_t at = std::min(found_at_, size);
  if (at > 0 && found[at - 1] >= key) {
    at = static_cast<size_t>(std::lower_bound(found, found + at, key) - found);
  } else {
    for (int step = 0; at < size && found[at] < key; ++at) {
      if (++step > 8) {
        at = static_cast<size_t>(std::lower_bound(found + at, found + size, key) - found);
        break;
      }
    }
  }
  found_at_ = at;
  return at;
}

uint32_t Prefilter::Next(ea_t address, uint32_t from) {
  const uint32_t n = static_cast<uint32_t>(patterns_.size());
  if (from >= n) return n;
  if (scanned_ != 0 && address - window_start_ < scanned_ && found_whole_) {
    // The scan found every pattern whose leading bytes match here, and they
    // have not changed since. The walk asks for increasing from at one
    // address after another, so the search starts from its last answer.
    const uint64_t key = uint64_t{address - window_start_} << 32 | from;
    const size_t at = SeekFound(key);
    if (at == found_.size() || found_[at] >> 32 != key >> 32) return n;
    const uint32_t index = static_cast<uint32_t>(found_[at]);
    leading_matched_ = scanner_->held_all[index];
    return index;
  }
  leading_matched_ = false;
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

}  // namespace dravlen
