// The "Pattern %s found at %X" messages of one run, with the bytes each
// match changed.
//
// A range run over a large input says hundreds of thousands of them, so a
// hit is kept in eight bytes: its address and the index of its pattern's
// name, each name kept once. The few hits that wrote bytes are listed apart
// (the hit's index, and where its addresses end in one list for the run).
// Records are kept in blocks of a fixed size, so a growing list never holds
// two copies of itself at once.
//
// A list read from a database file stays in the compressed form the file
// holds until something reads a hit (most runs only add one list and save
// it again): then it is unpacked once. Saving such a list writes the stored
// frame back as it was. A list of an earlier run may not even be read from
// the file until then (WhenRead): an open reads only its counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/kernel.h"

namespace wb::store {

class HitList {
 public:
  struct Hit {
    const std::string& pattern;     // "" for writes that no message claimed
    uint32_t pattern_index;         // in patterns()
    ea_t address;                   // as the message gives it
    std::span<const ea_t> written;  // ascending
  };

  class Iterator {
   public:
    Iterator(const HitList* list, size_t index, size_t writer)
        : list_(list), index_(index), writer_(writer) {}
    Hit operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const HitList* list_;
    size_t index_;
    size_t writer_;  // the first entry of writers_ at or after index_
  };

  // Appends a hit. written: ascending, without repeats.
  void Add(std::string_view pattern, ea_t address, std::span<const ea_t> written = {});

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Hit operator[](size_t i) const;
  Iterator begin() const;
  Iterator end() const {
    Ready();
    return Iterator(this, count_, 0);
  }
  // The pattern names in the order of their first hit.
  const std::vector<std::string>& patterns() const {
    Ready();
    return names_;
  }

  // The packed form of a database file: the pattern names once each, in
  // the order of their first hit (a count, then per name its length and
  // bytes), then per hit the index of its name, its address as the
  // difference from the previous hit's, the count of addresses it wrote and
  // each of them as the difference from the one before (the first from the
  // hit's address). Numbers are LEB128, differences zigzag-encoded first.
  // (A row per hit was most of the time of a save and of the next open.)
  std::vector<uint8_t> Pack() const;
  // The same bytes a piece at a time (pieces of about kPieceSize), so that
  // a list of millions of hits is never packed whole in memory. False, and
  // sink not called again, when sink returns false.
  static constexpr size_t kPieceSize = size_t{1} << 16;
  bool PackInPieces(const std::function<bool(std::span<const uint8_t>)>& sink) const;
  // Reads what Pack wrote, count hits, appending them to out, or only
  // checks the data when out is null. False on anything else: a number past
  // its bytes or its range, a name index past the names, an address outside
  // the address space, written addresses out of order, bytes left over.
  static bool Unpack(const uint8_t* data, size_t size, uint64_t count, HitList* out);

  // A list of count hits held as a zstd frame of their packed form (size
  // bytes), which the caller has checked: it is unpacked when first read.
  static HitList FromFrame(std::vector<uint8_t> frame, uint64_t count, uint64_t size);
  // A list of count hits whose frame (of size bytes packed) is read by
  // fetch when the list is first read, or its frame asked for. fetch checks
  // what it reads, and returns false (having said why) when it is damaged:
  // the list is then empty.
  using Fetch = std::function<bool(std::vector<uint8_t>* frame)>;
  static HitList WhenRead(Fetch fetch, uint64_t count, uint64_t size);
  // That frame, while the list is as it was read; null otherwise (and when
  // a frame read only now was damaged).
  const std::vector<uint8_t>* frame() const;
  uint64_t packed_size() const { return frame_ ? frame_->size : 0; }
  // Whether the list has been read from its file yet (fetched).
  bool fetched() const { return !frame_ || !frame_->fetch; }

 private:
  struct Record {
    ea_t address;
    uint32_t pattern;
  };
  // 64 KiB a block: below the size at which malloc maps pages of its own.
  static constexpr size_t kBlockShift = 13;
  static constexpr size_t kBlockSize = size_t{1} << kBlockShift;
  // Shared by the copies of a list, so that a frame is fetched once.
  struct Frame {
    mutable std::vector<uint8_t> bytes;
    uint64_t size = 0;
    mutable Fetch fetch;  // set until the bytes are read
    mutable bool damaged = false;
    // Reads the bytes if they are not yet; false when they are damaged.
    bool Fetched() const;
  };

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };

  // Unpacks a list still held as a frame.
  void Ready() const {
    if (frame_ && !unpacked_) Unframe();
  }
  void Unframe() const;
  void Append(uint32_t pattern, ea_t address, std::span<const ea_t> written);
  const Record& RecordAt(size_t i) const { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
  std::span<const ea_t> WrittenOf(size_t writer) const;

  // The lists below are filled by Unframe while frame_ is set.
  std::shared_ptr<const Frame> frame_;
  mutable bool unpacked_ = false;
  mutable size_t count_ = 0;
  mutable std::vector<std::vector<Record>> blocks_;  // kBlockSize records each
  mutable std::vector<std::string> names_;
  mutable std::vector<uint32_t> writers_;       // hits that wrote, ascending
  mutable std::vector<uint32_t> written_ends_;  // per writer: end of its part of written_
  mutable std::vector<ea_t> written_;
  // name -> index in names_, for Add.
  mutable std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> index_;
};

}  // namespace wb::store
