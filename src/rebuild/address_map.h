// A hash map from addresses to small values, for the walk's per-node tables.
//
// A rebuild looks up every node and label by address several times; with a
// node-based map each entry was an allocation of its own somewhere on the
// heap, so that past a few ten thousand nodes nearly every lookup missed the
// cache and the cost per node kept rising with the size of the graph. Here
// the entries lie in one array: open addressing with linear probing, the
// home slot chosen by Fibonacci hashing (the address times 2^32 / phi, top
// bits), which spreads the close, regular addresses of code evenly. At most
// three quarters of the slots are in use, so a probe ends after a slot or
// two; an erase moves the entries after the gap back (backward shift), so no
// tombstones pile up in a map whose entries come and go.
//
// Example with 8 slots (the top 3 bits): 401000 * 9E3779B9 = E5DB9000 (mod
// 2^32), home slot 7; 401001 -> 841309B9, slot 4; 401002 -> 224A8372, slot
// 1. A key whose home is taken goes to the next free slot, wrapping from 7
// to 0; a lookup walks the same way and stops at the first empty slot.
//
// Values are meant to be small and trivially copyable: they are moved when
// the array doubles. The one key the empty slots cannot tell apart, BADADDR,
// is kept beside the array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/kernel.h"

namespace dravlen {

template <class Value>
class AddressMap {
  static_assert(std::is_trivially_copyable_v<Value>, "values are copied when the map grows");

 public:
  // The value of key, nullptr when key is not in the map. Valid until the
  // next insertion or erase.
  Value* Find(ea_t key) {
    if (key == kEmpty) return has_empty_key_ ? &empty_key_value_ : nullptr;
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == kEmpty) return nullptr;
    }
  }
  const Value* Find(ea_t key) const { return const_cast<AddressMap*>(this)->Find(key); }

  // The value of key; std::out_of_range when it is not there.
  const Value& at(ea_t key) const {
    if (const Value* value = Find(key)) return *value;
    throw std::out_of_range("AddressMap::at");
  }

  // Inserts (key, value) when key is not there. Returns the stored value and
  // whether it was inserted.
  std::pair<Value*, bool> TryEmplace(ea_t key, const Value& value) {
    if (Value* found = Find(key)) return {found, false};
    if (key == kEmpty) {
      has_empty_key_ = true;
      empty_key_value_ = value;
      ++size_;
      return {&empty_key_value_, true};
    }
    if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
    size_t i = Home(key);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
    slots_[i] = Slot{key, value};
    ++size_;
    return {&slots_[i].value, true};
  }

  // Stores value under key, replacing an earlier value.
  void Assign(ea_t key, const Value& value) {
    auto [stored, inserted] = TryEmplace(key, value);
    if (!inserted) *stored = value;
  }

  // Removes key; false when it was not there.
  bool Erase(ea_t key) {
    if (key == kEmpty) {
      if (!has_empty_key_) return false;
      has_empty_key_ = false;
      --size_;
      return true;
    }
    if (slots_.empty()) return false;
    size_t gap = Home(key);
    while (slots_[gap].key != key) {
      if (slots_[gap].key == kEmpty) return false;
      gap = (gap + 1) & mask_;
    }
    // Every entry after the gap, up to the next empty slot, that may sit at
    // the gap (its home is not between the gap and itself) moves into it.
    for (size_t j = (gap + 1) & mask_; slots_[j].key != kEmpty; j = (j + 1) & mask_) {
      if (((j - Home(slots_[j].key)) & mask_) >= ((j - gap) & mask_)) {
        slots_[gap] = slots_[j];
        gap = j;
      }
    }
    slots_[gap].key = kEmpty;
    --size_;
    return true;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Empties the map and gives its memory back.
  void clear() {
    std::vector<Slot>().swap(slots_);
    mask_ = 0;
    shift_ = 32;
    has_empty_key_ = false;
    size_ = 0;
  }

 private:
  static constexpr ea_t kEmpty = BADADDR;
  static constexpr size_t kFirstSlots = 16;

  struct Slot {
    ea_t key;
    Value value;
  };

  size_t Home(ea_t key) const {
    return (static_cast<uint32_t>(key * 0x9E3779B9u) >> shift_) & mask_;
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const size_t count = old.empty() ? kFirstSlots : old.size() * 2;
    slots_.assign(count, Slot{kEmpty, Value{}});
    mask_ = count - 1;
    shift_ = 32;
    for (size_t n = count; n > 1; n >>= 1) --shift_;
    for (const Slot& slot : old) {
      if (slot.key == kEmpty) continue;
      size_t i = Home(slot.key);
      while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two long, or empty
  size_t mask_ = 0;
  int shift_ = 32;  // 32 minus the bits of the slot count
  bool has_empty_key_ = false;
  Value empty_key_value_{};
  size_t size_ = 0;
};

}  // namespace dravlen
