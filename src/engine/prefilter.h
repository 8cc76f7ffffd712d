// A first-bytes filter in front of the pattern walk of CleanAddress.
//
// Most trials over a range fail on their first few bytes: a search text that
// starts with hex pairs (with masks) and "--" fails, with no effect but the
// two Cancel polls made before it, as soon as one of those bytes differs.
// The filter reads the leading byte tokens of every search text once (its
// prefix, up to kPrefixBytes positions) and files each pattern under a pair
// of its bytes, like the two-byte atoms of a multi-pattern scanner: the
// first byte and the first later one, at offset 1, 2 or 3, that the prefix
// fixes exactly (a "--" or a mask there would file it under many pairs). At
// an address, the pairs of bytes there select short lists, and each pattern
// on them is checked against its whole prefix (up to eight bytes, one masked
// compare of a 64-bit word); only the patterns that pass run, in table
// order, and the others only poll. The bytes are read ahead a window at a
// time with get_many_bytes, so an address costs no host call at all.
//
// Over a range, most addresses have no candidate at all. NextCandidate finds
// the next one that has with a tight loop over the window: per offset, one
// byte table indexed by a 16-bit hash of the pair and the byte after it
// (Triple), set for every such triple that a pattern filed there accepts. An
// address whose three entries are all clear has no candidate; one with an
// entry set (a real triple, or another one with the same hash) is looked at
// in full.
//
// Example: the search texts "8B45--C0" (pattern 0), "8B:F8--C0" (1) and
// "E8[off:4]" (2). Pattern 0 is filed under 8B 45 at offset 1; pattern 1
// under 88 C0 to 8F C0 at offset 2 (eight pairs); pattern 2, whose prefix is
// the one byte E8, under the 256 pairs E8 00 to E8 FF at offset 1. Over the
// bytes 89 00 C0 the pair 89 00 at offset 1 lists nothing and the pair 89 C0
// at offset 2 lists pattern 1, whose prefix passes: only its trial runs.
//
// Over a range of at least kScanAtLeast bytes, the addresses with a candidate
// are found by Hyperscan instead (when the processor runs it and it compiles
// the expressions). A trial gets nowhere unless every leading byte token of
// its search text matches, so each text is looked for by up to kScanBytes of
// them: whole, as an expression with a byte class per token ("--" is any
// byte, "8B:F8" the eight bytes 88 to 8F) and its trailing "--" left out; or,
// with many patterns over a short range, by its longest run of exact bytes
// when that has kMinLiteral bytes or more (literals compile several times
// faster, but are found far more often). Hyperscan scans a block of bytes
// read ahead at once; where it finds an expression, the prefixes that share
// it are checked at the address they would start at (the masked compare
// above), and each that passes is kept with its address, which is marked.
// So a mark is an address at which some prefix accepts the bytes and the
// leading tokens its expression holds match too: only trials that fail on
// those tokens, silently, are left out, and Next answers from the patterns
// kept, with no list to merge. The blocks grow from kMinScan to kMaxScan
// addresses while nothing is written; the marks are dropped with the bytes
// whenever the module writes to the database (engine/writes.h), so a range
// whose trials write often scans short blocks again, one that only reads
// scans each byte once.
//
// Compiling takes from milliseconds to half a second (a thousand
// patterns), so it runs on a worker thread while the own scan covers the
// range from its start; the first block after a database is ready is
// scanned with it. With many patterns over a long range, the worker first
// compiles the literals and then the whole prefixes, each taken in turn. Either way every trial
// that could get past its leading bytes runs, so where the switch falls changes nothing. The worker
// calls only Hyperscan, and is joined before the index is built again and when the filter goes.
//
// Example: the prefixes "8B45--C0" (pattern 0) and "E8" (pattern 2) of the
// example above, looked for whole: as "\x8b\x45.\xc0" and "\xe8". A match of
// "\xe8" that ends at byte 10 of the block marks address 9. By literals,
// pattern 0 would need kMinLiteral to allow two bytes (8B 45).
//
// A token is part of a prefix only when its failure is silent: a hex pair
// followed by a ":" and no valid mask reports a syntax error whatever the
// byte, so the prefix ends before it. An empty search text never matches and
// is never a candidate. A prefix that would be filed under more than
// kMaxPairs pairs (one that starts with "--", say) is checked at every
// address instead; one that accepts any bytes at all makes every address a
// candidate.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/writes.h"
#include "host/kernel.h"
#include "rules/rule_base.h"

namespace dravlen {

constexpr int kPrefixBytes = 8;

class Prefilter {
 public:
  Prefilter() = default;
  ~Prefilter();
  Prefilter(const Prefilter&) = delete;
  Prefilter& operator=(const Prefilter&) = delete;

  // Rebuilds the index when PatternTable has changed since the last call.
  void Sync() {
    if (!built_ || version_ != PatternTable.Version()) Build();
  }

  size_t size() const { return patterns_.size(); }
  const CPattern& pattern(size_t i) const { return *patterns_[i]; }

  // The first pattern, from index from on in table order, whose prefix
  // accepts the bytes at address; size() when none does. The bytes come from
  // a window read ahead in one host call and kept until Forget: the caller
  // must call AfterTrial after every trial (which forgets them when the
  // module wrote to the database), and Forget before it hands the filter to
  // code that does not know the window (the bytes may have been changed from
  // outside in between).
  //
  // A walk asks for from = 0 and then for one past each pattern it tried.
  // The lists it draws on are sorted by index, so the answer is a merge of at
  // most four of them from the first entry at or after from; the merge's
  // place is kept for the same bytes, so a walk whose trials change nothing
  // costs one step per list entry, whatever the number of candidates. When a
  // trial changes the bytes, the lists of the new bytes are entered again by
  // a binary search: never a pass over the candidates before from.
  uint32_t Next(ea_t address, uint32_t from);
  // Whether the bytes at the address of Next's last answer were seen to
  // match every leading byte token of its search text, with nothing written
  // since: its trial need not compare them again.
  bool LeadingMatched() const { return leading_matched_; }
  // Every pattern that Next would give at address, in table order.
  void Candidates(ea_t address, std::vector<uint32_t>& out);
  void Forget() {
    window_size_ = 0;
    scanned_ = 0;
    scan_size_ = kMinScan;
  }
  void AfterTrial() {
    if (window_writes_ != g_database_writes) Forget();
  }

  // The first address from from up to limit (not included) at which
  // Candidates would find a pattern, or limit. The bytes up to horizon (the
  // range's end, at or after limit) may be read ahead and scanned with them.
  ea_t NextCandidate(ea_t from, ea_t limit, ea_t horizon);
  ea_t NextCandidate(ea_t from, ea_t limit) { return NextCandidate(from, limit, limit); }

  // Whether a range of this many bytes is scanned with Hyperscan (when it
  // runs here and has compiled the prefixes). Compiling costs about as much
  // as scanning some megabytes, so short ranges keep the own scan. Tests set
  // it to 0 to scan every range.
  static constexpr uint32_t kScanAtLeast = uint32_t{1} << 16;
  static inline uint32_t scan_at_least = kScanAtLeast;
  // Whether Hyperscan compiles on a worker thread while the own scan goes
  // on (else the range waits for it). Tests that must see Hyperscan's marks
  // on a short range clear it.
  static inline bool compile_aside = true;
  // Past kWholeUpTo patterns (below), prefixes are still looked for whole while the range
  // that asks for the database has whole_bytes_per_pattern bytes per
  // pattern, by default this many (tests lower it). Measured on
  // 64 MiB of x86 code with 100 drawn patterns: literals compile in about
  // 10 ms and scan at about 2.5 ns a byte, whole prefixes take about 30 ms
  // and scan at 1 ns (1,000 patterns: 80 against 460 ms and 9 against 25 MB
  // of heap, and no faster): a compile of whole prefixes takes about a
  // tenth of a byte of heap per byte of the range that asks for it.
  // The literals are compiled first and used until the whole prefixes are
  // ready, so the longer compile costs a range little, and every later
  // range over the same patterns scans twice as fast.
  static constexpr uint32_t kWholeBytesPerPattern = uint32_t{256} << 10;
  static inline uint32_t whole_bytes_per_pattern = kWholeBytesPerPattern;

  // The leading byte tokens of a search text: for each position, the value
  // and mask a byte must match (mask 0 for "--"). Returns their number.
  static int ReadPrefix(const char* text, uint8_t (&value)[kPrefixBytes],
                        uint8_t (&mask)[kPrefixBytes]);

 private:
  static constexpr size_t kMaxPairs = 4096;
  static constexpr int kOffsets = 3;  // the second byte of a pair is at 1, 2 or 3

  void Build();
  // range: the bytes of the range that asks for the database.
  void BuildScanner(uint64_t range);
  struct Scanner;
  struct ScannerDeleter {
    void operator()(Scanner* scanner) const;
  };
  // The expressions of every prefix, whole or by literals, grouped; nullptr
  // when there are none.
  std::unique_ptr<Scanner, ScannerDeleter> MakeScanner(bool whole);
  // Marks the addresses from address that have a candidate, up to kMaxScan
  // of them and not past horizon, with the window read for them. False when
  // Hyperscan cannot be used here: the own scan goes on.
  bool Scan(ea_t address, ea_t horizon);
  ea_t OwnScan(ea_t from, ea_t limit);
  // Sorts the patterns a scan kept, which come nearly in order.
  static void SortFound(std::vector<uint64_t>& found);
  // The first kept pattern at or after key (offset << 32 | index), searched
  // from where the last search ended; that place is kept.
  size_t SeekFound(uint64_t key);
  // A 16-bit hash of a pair and the byte after it.
  static uint32_t Triple(uint32_t pair, uint32_t c) { return (pair ^ (c * 0x2F5u)) & 0xFFFF; }
  // The kPrefixBytes bytes at address, the first in the low byte.
  uint64_t Bytes(ea_t address) {
    uint32_t offset = address - window_start_;
    if (window_size_ == 0 || offset > window_size_ - kPrefixBytes) {
      Refill(address, kWindow);
      offset = 0;
    }
    uint64_t bytes;
    std::memcpy(&bytes, window_.data() + offset, sizeof bytes);
    if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
    return bytes;
  }
  // Reads size bytes from address into the window (fewer at the top of the
  // address space) and drops the marks.
  void Refill(ea_t address, uint32_t size);
  // The pairs of the bytes that have a list, one bit per table.
  uint32_t Hits(uint64_t bytes, uint32_t (&pairs)[3]) const;
  // Whether some pattern's prefix accepts the bytes.
  bool Any(uint64_t bytes) const;
  template <typename F>
  void ForEachPassing(uint64_t bytes, uint32_t hits, const uint32_t (&pairs)[3], F&& found) const;

  // The bytes read ahead for the walk at one address and for the own scan.
  static constexpr uint32_t kWindow = 512;
  // The addresses one Hyperscan block covers: the first block after the
  // bytes were dropped, and the most. Short blocks after a write keep a
  // range whose trials write often from scanning far ahead again each time;
  // the longest block costs 64 KiB of window and 1 KiB of marks.
  static constexpr uint32_t kMinScan = 1024;
  // The leading byte tokens of a search text that its expression may hold:
  // the bytes a block reads past its last address.
  static constexpr int kScanBytes = 16;
  static constexpr uint32_t kMaxScan = 65536;
  // A prefix is looked for by its longest run of exact bytes when that run
  // has at least this many: a shorter one is found too often in code.
  static constexpr int kMinLiteral = 3;
  // Up to this many patterns, every prefix is looked for whole: Hyperscan
  // then finds masked runs longer than any literal, which scans several
  // times faster, and compiling so few classes still takes only milliseconds.
  static constexpr size_t kWholeUpTo = 16;

  struct Entry {
    uint64_t value;  // prefix bytes, first in the low byte, already masked
    uint64_t mask;
    uint32_t index;
  };
  // The first n prefix bytes of pattern index as one entry (at most
  // kPrefixBytes of them).
  static Entry Packed(uint32_t index, const uint8_t* value, const uint8_t* mask, int n);

  // The lists of one offset: a pair's list holds the patterns filed under it.
  // Only pairs with a list take room: a pair's bit in pairs, counted with
  // the bits before it (rank and a population count), numbers its list.
  struct Table {
    std::vector<uint64_t> pairs;  // bit set: this pair has a list
    // Entry Triple(pair, c) is 1 when some pattern on the pair's list accepts
    // c as the byte after the pair's second (or another triple has that
    // hash). An address whose entries are 0 in every table has no candidate.
    std::vector<uint8_t> triples;
    std::vector<uint32_t> rank;   // per word of pairs, the bits set in the words before it
    std::vector<uint32_t> start;  // per list, into entries; one more at the end
    std::vector<Entry> entries;
  };

  // Where Next left its merge: the bytes it was for (every list depends on
  // them alone), the from it was asked for, and per list the first entry not
  // yet passed over.
  struct Merge {
    bool valid = false;
    uint64_t bytes = 0;
    uint32_t from = 0;
    int lists = 0;
    const Entry* at[kOffsets + 1];
    const Entry* end[kOffsets + 1];
  };
  Merge merge_;

  bool built_ = false;
  uint64_t version_ = 0;
  std::vector<const CPattern*> patterns_;  // table order
  Table tables_[kOffsets];
  std::vector<Entry> always_;           // checked at every address
  std::vector<uint32_t> count_, fill_;  // the build's scratch, kept for its storage

  // Hyperscan's database of the prefixes and its scratch space, made at the
  // first range long enough; none when it cannot be made here.
  std::unique_ptr<Scanner, ScannerDeleter> scanner_;
  struct ScanContext;
  static int OnMatch(unsigned id, unsigned long long from, unsigned long long to, unsigned flags,
                     void* context);
  bool scanner_tried_ = false;
  // The scanners whose databases the worker compiles in turn, until
  // NextCandidate takes them (TakeScanner). The worker is joined when the
  // last database is taken, before the index is built again, and when the
  // filter goes (at the end of a run, so never after the module is
  // unloaded).
  std::vector<std::unique_ptr<Scanner, ScannerDeleter>> pending_;
  std::thread worker_;
  void TakeScanner(bool wait);
  // Some prefix accepts any bytes: every address has a candidate.
  bool everywhere_ = false;

  // Bytes read ahead: window_size_ of them from window_start_; 0 when none.
  // window_writes_: g_database_writes when they were read.
  ea_t window_start_ = 0;
  uint32_t window_size_ = 0;
  uint64_t window_writes_ = 0;
  std::vector<uint8_t> window_;
  // One bit per address from window_start_: set when Hyperscan found a
  // prefix there. scanned_ addresses are covered; 0 when none.
  std::vector<uint64_t> marks_;
  uint32_t scanned_ = 0;
  // The patterns whose prefixes accept the bytes at the marked addresses, as
  // offset << 32 | index, sorted; and where Next found its last answer. A
  // block whose bytes hold more than kMaxFound of them (many patterns that
  // accept runs of one byte, say) keeps none: Next reads the lists then.
  static constexpr size_t kMaxFound = size_t{1} << 18;  // 2 MiB
  std::vector<uint64_t> found_;
  size_t found_at_ = 0;
  bool found_whole_ = false;
  bool leading_matched_ = false;
  // The addresses the next block covers.
  uint32_t scan_size_ = kMinScan;
};

}  // namespace dravlen
