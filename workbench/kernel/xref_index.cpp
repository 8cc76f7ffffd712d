#include "xref_index.h"

#include <algorithm>
#include <new>
#include <tuple>

namespace dravhost::detail {
namespace {

bool Less(const XrefEntry& a, const XrefEntry& b) {
  return std::tie(a.key, a.other) < std::tie(b.key, b.other);
}

// Spreads block numbers over the table (the finaliser of MurmurHash3):
// neighbouring blocks must not crowd one run of slots.
uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

}  // namespace

const XrefIndex::Block* XrefIndex::FindBlock(uint32_t number) const {
  if (const uint32_t d = number - dense_first_; d < dense_.size()) {
    return dense_[d] == kNoBlock ? nullptr : &blocks_[dense_[d]];
  }
  Slot& recent = recent_[number % kRecent];
  if (recent.number == number) return &blocks_[recent.index];
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Mix(number) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.number == number) {
      recent = slot;
      return &blocks_[slot.index];
    }
    if (slot.number == kNoBlock) return nullptr;
  }
}

XrefIndex::Block& XrefIndex::GetBlock(uint32_t number) {
  if (Block* block = FindBlock(number)) return *block;
  const uint32_t index = static_cast<uint32_t>(blocks_.size());
  if (!dense_.empty() && number >= dense_first_ && number - dense_first_ >= dense_.size() &&
      number - dense_first_ - dense_.size() < kDenseReach && dense_.size() < kMaxDenseBlocks) {
    ExtendDense(number);
  }
  if (const uint32_t d = number - dense_first_; d < dense_.size()) {
    blocks_.push_back(Block{number, 0, 0, 0, 0, nullptr});
    dense_[d] = index;
    return blocks_.back();
  }
  // At most half the slots in use keeps the probe runs short.
  if ((blocks_.size() + 1) * 2 > slots_.size()) Grow();
  // The block goes in before its slot: a failed allocation leaves no slot
  // that names a block that is not there.
  blocks_.push_back(Block{number, 0, 0, 0, 0, nullptr});
  const size_t mask = slots_.size() - 1;
  size_t i = Mix(number) & mask;
  while (slots_[i].number != kNoBlock) i = (i + 1) & mask;
  slots_[i] = {number, index};
  recent_[number % kRecent] = slots_[i];
  if (blocks_.size() >= next_densify_) {
    Densify();
    return *FindBlock(number);
  }
  return blocks_.back();
}

void XrefIndex::Densify() {
  next_densify_ = blocks_.size() * 2;
  uint64_t lo = UINT32_MAX, hi = 0;
  for (const Block& block : blocks_) {
    lo = std::min<uint64_t>(lo, block.number);
    hi = std::max<uint64_t>(hi, block.number);
  }
  if (!dense_.empty()) {
    lo = std::min<uint64_t>(lo, dense_first_);
    hi = std::max<uint64_t>(hi, dense_first_ + dense_.size() - 1);
  }
  const uint64_t span = hi - lo + 1;
  if (span > std::max<uint64_t>(4 * blocks_.size(), kMinDenseBlocks) || span > kMaxDenseBlocks) {
    return;
  }
  // Made aside first: a failed allocation leaves the index as it was.
  std::vector<uint32_t> dense(span, kNoBlock);
  for (uint32_t index = 0; index < blocks_.size(); ++index) {
    dense[blocks_[index].number - lo] = index;
  }
  dense_.swap(dense);
  dense_first_ = static_cast<uint32_t>(lo);
  std::vector<Slot>().swap(slots_);
  recent_.fill(Slot{});
}

void XrefIndex::ExtendDense(uint32_t number) {
  const uint32_t old_end = dense_first_ + static_cast<uint32_t>(dense_.size());
  dense_.resize(size_t{number} - dense_first_ + 1, kNoBlock);
  // Blocks of the added numbers made through the hash table move to the
  // plain table; their slots stay behind unused, since FindBlock looks at
  // the plain table alone for these numbers.
  for (uint32_t n = old_end; n < number && !slots_.empty(); ++n) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Mix(n) & mask; slots_[i].number != kNoBlock; i = (i + 1) & mask) {
      if (slots_[i].number == n) {
        dense_[n - dense_first_] = slots_[i].index;
        break;
      }
    }
  }
}

void XrefIndex::Reserve(ea_t lo, ea_t hi) {
  if (!blocks_.empty() || lo >= hi) return;
  const uint32_t first = lo >> kBlockBits;
  const uint32_t last = (hi - 1) >> kBlockBits;
  dense_.assign(size_t{last} - first + 1, kNoBlock);
  dense_first_ = first;
  blocks_.reserve(dense_.size());
}

void XrefIndex::Grow() {
  std::vector<Slot> slots(std::max<size_t>(slots_.size() * 2, 1024));
  const size_t mask = slots.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.number == kNoBlock) continue;
    size_t i = Mix(slot.number) & mask;
    while (slots[i].number != kNoBlock) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_ = std::move(slots);
}

XrefEntry* XrefIndex::Take(size_t n) {
  if (chunks_.empty() || chunk_size_ - chunk_used_ < n) {
    // Small databases (a test's, a fuzzer's) take small chunks; the chunks
    // double up to kChunkEntries.
    const size_t size = std::max(n, std::clamp(chunk_size_ * 2, kFirstChunkEntries, kChunkEntries));
    chunks_.push_back(std::make_unique_for_overwrite<XrefEntry[]>(size));
    chunk_size_ = size;
    chunk_used_ = 0;
  }
  XrefEntry* run = chunks_.back().get() + chunk_used_;
  chunk_used_ += n;
  return run;
}

void XrefIndex::MakeRoom(Block& block) {
  if (block.size < block.room) return;
  if (block.room > UINT32_MAX / 2) throw std::bad_alloc();
  const uint32_t room = block.room == 0 ? kFirstRoom : block.room * 2;
  // The block handed out last grows where it is when its chunk has room.
  if (block.room != 0 && !chunks_.empty() &&
      block.data + block.room == chunks_.back().get() + chunk_used_ &&
      chunk_size_ - chunk_used_ >= room - block.room) {
    chunk_used_ += room - block.room;
    block.room = room;
    return;
  }
  XrefEntry* data = Take(room);
  std::copy_n(block.data, block.size, data);
  block.data = data;
  block.room = room;
}

void XrefIndex::Sort(Block& block) {
  if (block.sorted == block.size) return;
  std::span<XrefEntry> entries = Entries(block);
  // The tail is sorted aside and merged in from the back. Not
  // std::inplace_merge: when its buffer cannot be had it quietly falls back
  // to a slower merge, where a failed allocation must reach the caller.
  std::vector<XrefEntry> tail(entries.begin() + block.sorted, entries.end());
  std::sort(tail.begin(), tail.end(), Less);
  size_t i = block.sorted, j = tail.size(), k = entries.size();
  while (j > 0) {
    if (i > 0 && Less(tail[j - 1], entries[i - 1])) {
      entries[--k] = entries[--i];
    } else {
      entries[--k] = tail[--j];
    }
  }
  block.sorted = block.size;
}

void XrefIndex::RemoveAt(Block& block, uint32_t i, uint32_t n) {
  std::span<XrefEntry> entries = Entries(block);
  std::copy(entries.begin() + i + n, entries.end(), entries.begin() + i);
  block.size -= n;
  if (i < block.sorted) block.sorted -= std::min(n, block.sorted - i);
  size_ -= n;
}

void XrefIndex::DropBitIfGone(Block& block, ea_t key) {
  for (const XrefEntry& e : Entries(block)) {
    if (e.key == key) return;
  }
  block.mask &= static_cast<uint16_t>(~Bit(key));
}

uint64_t XrefIndex::NextStamp() {
  static uint64_t last = 0;
  return ++last;
}

XrefEntry* XrefIndex::Refill(size_t n) {
  clear();
  chunks_.push_back(std::make_unique_for_overwrite<XrefEntry[]>(std::max<size_t>(n, 1)));
  chunk_size_ = std::max<size_t>(n, 1);
  return chunks_.back().get();
}

void XrefIndex::Seal(size_t count) {
  XrefEntry* const data = chunks_.back().get();
  chunk_used_ = count;
  // No more blocks than entries; room that is reserved and never used costs
  // no memory.
  blocks_.reserve(count);
  for (size_t i = 0; i < count;) {
    const uint32_t number = data[i].key >> kBlockBits;
    Block block{number, 0, 0, 0, 0, data + i};
    for (; i < count && data[i].key >> kBlockBits == number; ++i) {
      block.mask |= Bit(data[i].key);
      ++block.size;
    }
    block.room = block.sorted = block.size;
    blocks_.push_back(block);
  }
  // Blocks that lie close together (the code of one program) are found
  // through a plain table, as after Reserve; others through the hash table.
  const uint64_t span =
      blocks_.empty() ? 0 : uint64_t{blocks_.back().number} - blocks_.front().number + 1;
  if (span != 0 && span <= std::max<uint64_t>(4 * blocks_.size(), kMinDenseBlocks) &&
      span <= kMaxDenseBlocks) {
    dense_first_ = blocks_.front().number;
    dense_.assign(span, kNoBlock);
    for (uint32_t index = 0; index < blocks_.size(); ++index) {
      dense_[blocks_[index].number - dense_first_] = index;
    }
  } else {
    size_t slots = 1024;
    while (slots < 2 * blocks_.size()) slots *= 2;
    slots_.assign(slots, Slot{});
    const size_t mask = slots - 1;
    for (uint32_t index = 0; index < blocks_.size(); ++index) {
      size_t i = Mix(blocks_[index].number) & mask;
      while (slots_[i].number != kNoBlock) i = (i + 1) & mask;
      slots_[i] = {blocks_[index].number, index};
    }
  }
  size_ = count;
  stamp_ = NextStamp();
}

void XrefIndex::Append(ea_t key, ea_t other, XrefKind kind) {
  stamp_ = NextStamp();
  Block& block = GetBlock(key >> kBlockBits);
  MakeRoom(block);
  const XrefEntry entry{key, other, kind};
  // Descent adds the references of a straight line in ascending order: such
  // an entry extends the sorted prefix.
  if (block.sorted == block.size && (block.size == 0 || Less(block.data[block.size - 1], entry))) {
    ++block.sorted;
  }
  block.data[block.size] = entry;
  ++block.size;
  block.mask |= Bit(key);
  ++size_;
}

XrefEntry* XrefIndex::Find(ea_t key, ea_t other) {
  Block* block = FindBlock(key >> kBlockBits);
  if (!block || !(block->mask & Bit(key))) return nullptr;
  if (block->size - block->sorted > kMaxUnsorted) Sort(*block);
  std::span<XrefEntry> entries = Entries(*block);
  const XrefEntry probe{key, other, XrefKind::Flow};
  auto sorted_end = entries.begin() + block->sorted;
  auto it = std::lower_bound(entries.begin(), sorted_end, probe, Less);
  if (it != sorted_end && it->key == key && it->other == other) return &*it;
  for (it = sorted_end; it != entries.end(); ++it) {
    if (it->key == key && it->other == other) return &*it;
  }
  return nullptr;
}

void XrefIndex::Erase(ea_t key, ea_t other) {
  XrefEntry* found = Find(key, other);
  if (!found) return;
  Block& block = *FindBlock(key >> kBlockBits);
  stamp_ = NextStamp();
  RemoveAt(block, static_cast<uint32_t>(found - block.data), 1);
  DropBitIfGone(block, key);
}

void XrefIndex::EraseKey(ea_t key) {
  Block* block = FindBlock(key >> kBlockBits);
  if (!block || !(block->mask & Bit(key))) return;
  stamp_ = NextStamp();
  Sort(*block);
  std::span<XrefEntry> entries = Entries(*block);
  auto first = std::find_if(entries.begin(), entries.end(),
                            [key](const XrefEntry& e) { return e.key == key; });
  auto last =
      std::find_if(first, entries.end(), [key](const XrefEntry& e) { return e.key != key; });
  RemoveAt(*block, static_cast<uint32_t>(first - entries.begin()),
           static_cast<uint32_t>(last - first));
  block->mask &= static_cast<uint16_t>(~Bit(key));
}

std::span<const XrefEntry> XrefIndex::Of(ea_t key) {
  Block* block = FindBlock(key >> kBlockBits);
  if (!block || !(block->mask & Bit(key))) return {};
  Sort(*block);
  std::span<const XrefEntry> entries = Entries(*block);
  auto first = std::lower_bound(entries.begin(), entries.end(), key,
                                [](const XrefEntry& e, ea_t k) { return e.key < k; });
  auto last = std::upper_bound(first, entries.end(), key,
                               [](ea_t k, const XrefEntry& e) { return k < e.key; });
  return entries.subspan(static_cast<size_t>(first - entries.begin()),
                         static_cast<size_t>(last - first));
}

bool XrefIndex::AnyKeyIn(ea_t lo, uint64_t hi) const {
  if (lo >= hi) return false;
  for (uint64_t b = lo >> kBlockBits; b <= LastBlock(hi); ++b) {
    const Block* block = FindBlock(static_cast<uint32_t>(b));
    if (block && (block->mask & RangeMask(b, lo, hi))) return true;
  }
  return false;
}

void XrefIndex::clear() {
  stamp_ = NextStamp();
  blocks_.clear();
  dense_.clear();
  dense_first_ = 0;
  next_densify_ = kFirstDensify;
  chunks_.clear();
  chunk_used_ = 0;
  chunk_size_ = 0;
  slots_.clear();
  recent_.fill(Slot{});
  size_ = 0;
}

}  // namespace dravhost::detail
