// The variable map of one pattern trial.
//
// It behaves as the rule base's NameMap (rules/name_map.h): the same hash,
// 17 buckets, buckets visited 0 to 16 and, inside a bucket, the entry added
// last first. The layout differs because a map is emptied and refilled at
// every trial, many million times over a range: entries sit in one vector in
// the order they were added, chained per bucket from the newest one, so
// emptying keeps the storage and a trial that fails on its first byte
// allocates nothing ("Begin", "Current" and "End" fit in a short string).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules/name_map.h"

namespace dravlen {

class VarMap {
 public:
  static constexpr uint32_t kBuckets = NameMap<uint32_t>::kBuckets;

  VarMap() { heads_.fill(kNone); }

  // The value under name, or nullptr.
  const uint32_t* Find(std::string_view name) const {
    uint32_t h = NameMap<uint32_t>::Hash(name);
    for (int32_t i = heads_[h % kBuckets]; i != kNone; i = entries_[i].next)
      if (entries_[i].hash == h && entries_[i].name == name) return &entries_[i].value;
    return nullptr;
  }

  // Stores value under name, creating the entry when it is not there.
  void Set(std::string_view name, uint32_t value) {
    Set(name, NameMap<uint32_t>::Hash(name), value);
  }

  // The same for a name whose hash the caller knows. Returns the entry's
  // slot, which holds the name until Clear: SetSlot stores there without a
  // lookup.
  size_t Set(std::string_view name, uint32_t hash, uint32_t value) {
    uint32_t b = hash % kBuckets;
    for (int32_t i = heads_[b]; i != kNone; i = entries_[i].next) {
      if (entries_[i].hash == hash && entries_[i].name == name) {
        entries_[i].value = value;
        return static_cast<size_t>(i);
      }
    }
    if (used_ == entries_.size()) entries_.emplace_back();
    Entry& e = entries_[used_];
    e.hash = hash;
    // A slot mostly gets the name it had at the last trial ("Begin" first).
    if (e.name != name) e.name.assign(name);
    e.value = value;
    e.next = heads_[b];
    heads_[b] = static_cast<int32_t>(used_);
    return used_++;
  }
  void SetSlot(size_t slot, uint32_t value) { entries_[slot].value = value; }

  void Clear() {
    used_ = 0;
    heads_.fill(kNone);
  }

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }

  // f(const std::string& name, uint32_t value) for each entry, in map order.
  template <typename F>
  void ForEach(F&& f) const {
    for (int32_t head : heads_)
      for (int32_t i = head; i != kNone; i = entries_[i].next)
        f(entries_[i].name, entries_[i].value);
  }

 private:
  static constexpr int32_t kNone = -1;

  struct Entry {
    uint32_t hash = 0;
    int32_t next = kNone;
    uint32_t value = 0;
    std::string name;
  };

  std::array<int32_t, kBuckets> heads_;
  std::vector<Entry> entries_;  // slots beyond used_ keep their storage for reuse
  size_t used_ = 0;
};

}  // namespace dravlen
