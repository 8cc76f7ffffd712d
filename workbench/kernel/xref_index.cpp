#include "xref_index.h"

#include <algorithm>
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
  // At most half the slots in use keeps the probe runs short.
  if ((blocks_.size() + 1) * 2 > slots_.size()) Grow();
  // The block goes in before its slot: a failed allocation leaves no slot
  // that names a block that is not there.
  Block block{number, 0, 0, {}};
  block.entries.reserve(kFirstCapacity);
  blocks_.push_back(std::move(block));
  const size_t mask = slots_.size() - 1;
  size_t i = Mix(number) & mask;
  while (slots_[i].number != kNoBlock) i = (i + 1) & mask;
  slots_[i] = {number, static_cast<uint32_t>(blocks_.size() - 1)};
  recent_[number % kRecent] = slots_[i];
  return blocks_.back();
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

void XrefIndex::Sort(Block& block) {
  auto& entries = block.entries;
  if (block.sorted == entries.size()) return;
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
  block.sorted = static_cast<uint32_t>(entries.size());
}

void XrefIndex::DropBitIfGone(Block& block, ea_t key) {
  for (const XrefEntry& e : block.entries) {
    if (e.key == key) return;
  }
  block.mask &= static_cast<uint16_t>(~Bit(key));
}

void XrefIndex::Append(ea_t key, ea_t other, XrefKind kind) {
  Block& block = GetBlock(key >> kBlockBits);
  const XrefEntry entry{key, other, kind};
  // Descent adds the references of a straight line in ascending order: such
  // an entry extends the sorted prefix.
  if (block.sorted == block.entries.size() &&
      (block.entries.empty() || Less(block.entries.back(), entry))) {
    ++block.sorted;
  }
  block.entries.push_back(entry);
  block.mask |= Bit(key);
  ++size_;
}

XrefEntry* XrefIndex::Find(ea_t key, ea_t other) {
  Block* block = FindBlock(key >> kBlockBits);
  if (!block || !(block->mask & Bit(key))) return nullptr;
  if (block->entries.size() - block->sorted > kMaxUnsorted) Sort(*block);
  const XrefEntry probe{key, other, XrefKind::Flow};
  auto sorted_end = block->entries.begin() + block->sorted;
  auto it = std::lower_bound(block->entries.begin(), sorted_end, probe, Less);
  if (it != sorted_end && it->key == key && it->other == other) return &*it;
  for (it = sorted_end; it != block->entries.end(); ++it) {
    if (it->key == key && it->other == other) return &*it;
  }
  return nullptr;
}

void XrefIndex::Erase(ea_t key, ea_t other) {
  XrefEntry* found = Find(key, other);
  if (!found) return;
  Block& block = *FindBlock(key >> kBlockBits);
  const size_t at = static_cast<size_t>(found - block.entries.data());
  block.entries.erase(block.entries.begin() + static_cast<std::ptrdiff_t>(at));
  if (at < block.sorted) --block.sorted;
  --size_;
  DropBitIfGone(block, key);
}

void XrefIndex::EraseKey(ea_t key) {
  Block* block = FindBlock(key >> kBlockBits);
  if (!block || !(block->mask & Bit(key))) return;
  Sort(*block);
  auto& entries = block->entries;
  auto first = std::find_if(entries.begin(), entries.end(),
                            [key](const XrefEntry& e) { return e.key == key; });
  auto last =
      std::find_if(first, entries.end(), [key](const XrefEntry& e) { return e.key != key; });
  size_ -= static_cast<size_t>(last - first);
  entries.erase(first, last);
  block->sorted = static_cast<uint32_t>(entries.size());
  block->mask &= static_cast<uint16_t>(~Bit(key));
}

std::span<const XrefEntry> XrefIndex::Of(ea_t key) {
  Block* block = FindBlock(key >> kBlockBits);
  if (!block || !(block->mask & Bit(key))) return {};
  Sort(*block);
  auto& entries = block->entries;
  auto first = std::lower_bound(entries.begin(), entries.end(), key,
                                [](const XrefEntry& e, ea_t k) { return e.key < k; });
  auto last = std::upper_bound(first, entries.end(), key,
                               [](ea_t k, const XrefEntry& e) { return k < e.key; });
  return {entries.data() + (first - entries.begin()), static_cast<size_t>(last - first)};
}

bool XrefIndex::AnyKeyIn(ea_t lo, uint64_t hi) const {
  if (lo >= hi) return false;
  for (uint64_t b = lo >> kBlockBits; b <= (hi - 1) >> kBlockBits; ++b) {
    const Block* block = FindBlock(static_cast<uint32_t>(b));
    if (block && (block->mask & RangeMask(b, lo, hi))) return true;
  }
  return false;
}

void XrefIndex::clear() {
  blocks_.clear();
  slots_.clear();
  recent_.fill(Slot{});
  size_ = 0;
}

}  // namespace dravhost::detail
