// The hashed name map of the rule base, also the kind of the engine's VarMap.
//
// Its iteration order is observable (patterns are tried in it, variables are
// substituted in it), so the layout is fixed: a name's hash H starts at 0 and
// becomes H * 33 + b for each byte b taken as signed (0xE9 counts as -23),
// modulo 2^32; its bucket is H % 17; buckets are visited 0..16 and, inside a
// bucket, from the entry added last to the one added first. Names "b", "a",
// "r" added in that order hash to 98, 97, 114, land in buckets 13, 12, 12 and
// are visited r, a, b.
//
// A lookup compares the stored hash first, then the bytes. Large maps (rule
// files of thousands of patterns) also keep an index from hash to slot beside
// the buckets, so lookups stay constant-time on average; the order is untouched.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dravlen {

template <typename V>
class NameMap {
 public:
  static constexpr uint32_t kBuckets = 17;

  struct Entry {
    uint32_t hash;
    std::string name;
    V value;
  };

  static constexpr uint32_t Hash(std::string_view name) {
    uint32_t h = 0;
    for (char c : name)
      h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return h;
  }

  V* Find(std::string_view name) {
    Entry* e = FindEntry(name, Hash(name));
    return e ? &e->value : nullptr;
  }
  const V* Find(std::string_view name) const { return const_cast<NameMap*>(this)->Find(name); }

  // Adds an entry under a name the caller knows to be new.
  V& Insert(std::string name, V value) {
    uint32_t h = Hash(name);
    auto& bucket = buckets_[h % kBuckets];
    bucket.push_back(Entry{h, std::move(name), std::move(value)});
    ++size_;
    ++version_;
    if (indexed_) {
      index_.emplace(h, Slot(h % kBuckets, bucket.size() - 1));
    } else if (size_ > kIndexThreshold) {
      BuildIndex();
    }
    return bucket.back().value;
  }

  // The value under name, created as V{} when absent.
  V& GetOrAdd(std::string_view name) {
    uint32_t h = Hash(name);
    if (Entry* e = FindEntry(name, h)) return e->value;
    return Insert(std::string(name), V{});
  }

  // Empties the map; bucket storage is kept for reuse.
  void Clear() {
    for (auto& b : buckets_) b.clear();
    size_ = 0;
    index_.clear();
    indexed_ = false;
    ++version_;
  }

  // Raised by every Insert and Clear, so that a cache derived from the map
  // (the cleaning driver's prefilter) can tell when it is stale.
  uint64_t Version() const { return version_; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // f(const std::string& name, V& value) for each entry, in table order.
  template <typename F>
  void ForEach(F&& f) {
    for (auto& bucket : buckets_)
      for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) f(it->name, it->value);
  }
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& bucket : buckets_)
      for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) f(it->name, it->value);
  }

  // Entries in table order, as pointers (stable until the next Insert/Clear).
  std::vector<Entry*> Ordered() {
    std::vector<Entry*> out;
    out.reserve(size_);
    for (auto& bucket : buckets_)
      for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) out.push_back(&*it);
    return out;
  }

 private:
  static constexpr size_t kIndexThreshold = 64;

  static uint64_t Slot(uint32_t bucket, size_t pos) { return (uint64_t{bucket} << 32) | pos; }

  Entry* FindEntry(std::string_view name, uint32_t h) {
    if (indexed_) {
      auto [lo, hi] = index_.equal_range(h);
      for (auto it = lo; it != hi; ++it) {
        Entry& e = buckets_[it->second >> 32][it->second & 0xFFFFFFFFu];
        if (e.name == name) return &e;
      }
      return nullptr;
    }
    for (Entry& e : buckets_[h % kBuckets])
      if (e.hash == h && e.name == name) return &e;
    return nullptr;
  }

  void BuildIndex() {
    index_.clear();
    for (uint32_t b = 0; b < kBuckets; ++b)
      for (size_t i = 0; i < buckets_[b].size(); ++i)
        index_.emplace(buckets_[b][i].hash, Slot(b, i));
    indexed_ = true;
  }

  std::array<std::vector<Entry>, kBuckets> buckets_;
  size_t size_ = 0;
  uint64_t version_ = 0;
  bool indexed_ = false;
  std::unordered_multimap<uint32_t, uint64_t> index_;
};

}  // namespace dravlen
