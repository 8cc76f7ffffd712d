// One direction of the cross-references, private to libdravhost: for each key
// address (the instruction references leave, or the address they reach) the
// addresses at the other end with their kinds.
//
// The initial analysis of a large program adds a few million references,
// nearly all while it walks straight lines of code, and reads them back far
// less often. A node per reference in an ordered tree made those additions
// most of the analysis. Here keys are grouped by blocks of kBlockSize
// consecutive addresses: a hash table finds a block by its number, and a
// block's entries lie together in chunks of memory shared by all blocks and
// handed out in order (a block that outgrows its room moves to fresh space
// with twice the room, so the space left behind stays below what is in use;
// nothing is ever copied but the one block). Entries are appended
// unsorted after a sorted prefix; the block is put in (key, other) order
// again only when it is read in order (Of) or its unsorted tail grows long.
// A 16-bit mask per block tells which of its addresses are keys, so asking
// whether any key lies in a short range needs no search.
//
// Example: an instruction at 401003 referring to 401008 (flow) and 401020
// (jump) puts (401003, 401008) and (401003, 401020) in block 40100 of the
// "from" index, and (401008, 401003) in block 40100, (401020, 401003) in block
// 40102 of the "to" index. Of(401003) in the "from" index sorts block 40100
// if something was appended since it was last sorted and returns the two
// entries in the order of their other ends.
//
// Like the rest of the kernel, for one thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dravhost/database.h"
#include "host/kernel.h"

namespace dravhost::detail {

// No default member values: the chunks entries are handed out from are left
// as the allocator gives them, not written twice.
struct XrefEntry {
  ea_t key;
  ea_t other;
  XrefKind kind;
};

class XrefIndex {
 public:
  // Adds (key, other, kind). The caller makes sure the pair is not there.
  void Append(ea_t key, ea_t other, XrefKind kind);
  // The entry for the pair (key, other), or nullptr. Valid until the next change.
  XrefEntry* Find(ea_t key, ea_t other);
  // Removes the pair (key, other) when it is there.
  void Erase(ea_t key, ea_t other);
  // Removes every entry of key.
  void EraseKey(ea_t key);
  // The entries of key in the order of their other ends. Valid until the next
  // change of this index.
  std::span<const XrefEntry> Of(ea_t key);
  // Whether some key lies in [lo, hi). Meant for short ranges: it visits
  // every block the range touches.
  bool AnyKeyIn(ea_t lo, uint64_t hi) const;
  // Whether pred(entry) holds for some entry whose key lies in [lo, hi),
  // trying them in no particular order. Meant for short ranges.
  template <class Pred>
  bool AnyIn(ea_t lo, uint64_t hi, Pred pred) const {
    if (lo >= hi) return false;
    for (uint64_t b = lo >> kBlockBits; b <= LastBlock(hi); ++b) {
      const Block* block = FindBlock(static_cast<uint32_t>(b));
      if (!block || (block->mask & RangeMask(b, lo, hi)) == 0) continue;
      for (const XrefEntry& e : Entries(*block)) {
        if (e.key >= lo && e.key < hi && pred(e)) return true;
      }
    }
    return false;
  }
  // Calls f(entry) for every entry, in no particular order.
  template <class F>
  void ForEach(F f) const {
    for (const Block& block : blocks_) {
      for (const XrefEntry& e : Entries(block)) f(e);
    }
  }
  // Before an empty index is filled in one go (the analysis of a program):
  // blocks of keys in [lo, hi) are then found through a plain table instead
  // of the hash table, which costs 4 bytes per block of the range, and the
  // index makes room for them at once. Does nothing on an index in use.
  // An index filled without it (a raw image's descent, code made one
  // instruction at a time) makes such a table itself once its blocks lie
  // close together (see Densify).
  void Reserve(ea_t lo, ea_t hi);
  // Replaces every entry at once (a saved database read back): Refill(n)
  // empties the index and gives room for n entries, which the caller writes
  // in (key, other) order with no pair twice; Seal(count) takes the first
  // count of them. The blocks are made in one pass over one chunk, where
  // appending one at a time would grow and move each.
  XrefEntry* Refill(size_t n);
  void Seal(size_t count);
  // Changes whenever the entries do, also through an entry that Find gave
  // (the caller says so with Touch), and differs between any two indexes:
  // a copy saved with the same stamp holds the same entries.
  uint64_t stamp() const { return stamp_; }
  void Touch() { stamp_ = NextStamp(); }
  // A stamp no index has had yet (they count up, for all indexes together).
  static uint64_t NextStamp();
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

 private:
  static constexpr int kBlockBits = 4;
  static constexpr uint32_t kBlockSize = 1u << kBlockBits;
  static constexpr uint32_t kNoBlock = UINT32_MAX;  // block numbers stay below 2^28
  // Entries a new block has room for (a block of code holds four or five
  // instructions with one or two references each); it doubles when full.
  static constexpr uint32_t kFirstRoom = 8;
  // Entries of the largest chunk of memory (768 KiB); a block that needs
  // more gets a chunk of its own.
  static constexpr size_t kChunkEntries = size_t{1} << 16;
  static constexpr size_t kFirstChunkEntries = 1024;
  // An unsorted tail longer than this is sorted in before a search, so that
  // a block with many entries (the jump of a large switch) stays cheap.
  static constexpr uint32_t kMaxUnsorted = 32;
  // Seal's plain table of blocks: used when at least a quarter of the
  // blocks it spans are in use (or it is small), and at most 4 MiB, the
  // table of 16 MiB of addresses.
  static constexpr uint64_t kMinDenseBlocks = 4096;
  static constexpr uint64_t kMaxDenseBlocks = uint64_t{1} << 20;

  struct Block {
    uint32_t number = kNoBlock;
    uint16_t mask = 0;    // bit i: address number * kBlockSize + i is a key
    uint32_t size = 0;    // entries in use
    uint32_t room = 0;    // entries the block may use from data
    uint32_t sorted = 0;  // entries [0, sorted) are in (key, other) order
    XrefEntry* data = nullptr;
  };
  struct Slot {
    uint32_t number = kNoBlock;
    uint32_t index = 0;  // into blocks_
  };

  // The block of the address before hi (which may lie past the 32-bit
  // space), at most the last block there is.
  static uint64_t LastBlock(uint64_t hi) {
    return std::min<uint64_t>((hi - 1) >> kBlockBits, BADADDR >> kBlockBits);
  }
  // The bits of the block's mask for the addresses of [lo, hi) in block b.
  static uint16_t RangeMask(uint64_t b, ea_t lo, uint64_t hi) {
    const uint64_t first = b << kBlockBits;
    const uint32_t from = lo > first ? static_cast<uint32_t>(lo - first) : 0;
    const uint32_t to = hi < first + kBlockSize ? static_cast<uint32_t>(hi - first) : kBlockSize;
    return static_cast<uint16_t>(((1u << to) - 1) & ~((1u << from) - 1));
  }
  static uint16_t Bit(ea_t key) { return static_cast<uint16_t>(1u << (key & (kBlockSize - 1))); }

  // Blocks made through the hash table before the first look at whether
  // they lie close together; the look comes again at every doubling.
  static constexpr size_t kFirstDensify = 1024;
  // A new block at most this many blocks past the end of the plain table
  // extends it (code is mostly made upwards, one block after the other).
  static constexpr uint32_t kDenseReach = 64;

  const Block* FindBlock(uint32_t number) const;
  // Puts every block in a plain table when the range they span is at most
  // four times their number (or small) and within kMaxDenseBlocks; the
  // range covers the table there was, if any.
  void Densify();
  // Extends the plain table up to and including number, moving the blocks
  // of the added numbers out of the hash table's reach.
  void ExtendDense(uint32_t number);
  Block* FindBlock(uint32_t number) {
    return const_cast<Block*>(static_cast<const XrefIndex*>(this)->FindBlock(number));
  }
  static std::span<XrefEntry> Entries(const Block& block) { return {block.data, block.size}; }
  Block& GetBlock(uint32_t number);
  void MakeRoom(Block& block);
  void Sort(Block& block);
  void RemoveAt(Block& block, uint32_t i, uint32_t n);
  XrefEntry* Take(size_t n);
  void Grow();
  static void DropBitIfGone(Block& block, ea_t key);

  std::vector<Block> blocks_;  // in the order they were made
  std::vector<std::unique_ptr<XrefEntry[]>> chunks_;
  size_t chunk_used_ = 0;    // entries handed out from chunks_.back()
  size_t chunk_size_ = 0;    // entries of chunks_.back()
  std::vector<Slot> slots_;  // open addressing, a power of two long
  // Block indexes by block number - dense_first_, kNoBlock where none.
  // A number in the table's range is looked up there only: a block of such
  // a number is never found through the hash table.
  std::vector<uint32_t> dense_;
  uint32_t dense_first_ = 0;
  size_t next_densify_ = kFirstDensify;  // blocks at the next look
  // The blocks of recent lookups, by the low bits of their numbers: descent
  // goes back and forth between the block of the straight line it follows
  // and the blocks of the targets it meets.
  static constexpr size_t kRecent = 64;
  mutable std::array<Slot, kRecent> recent_{};
  size_t size_ = 0;
  uint64_t stamp_ = NextStamp();
};

}  // namespace dravhost::detail
