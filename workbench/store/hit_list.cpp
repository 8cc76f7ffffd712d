/*
 * Stores a run's pattern hits compactly and converts them to and from a packed byte form. Hits are
 * appended as (pattern index, address) records in blocks, and each pattern name is kept once. The
 * addresses a hit wrote go into one shared array, found through the ascending writers_ list and
 * the cumulative written_ends_. PackInPieces writes base-128 numbers and zigzag differences, and
 * Unpack reads and checks them. Unframe uses Unpack to rebuild a list held as a zstd frame, which
 * FromFrame gives directly and WhenRead fetches on first use.
 */
#include "store/hit_list.h"

#include <zstd.h>

#include <algorithm>

namespace wb::store {
namespace {

// Writes seven bits per byte, low bits first, with the high bit set on every byte but the last;
// 300 becomes 0xAC 0x02.
void PutNumber(uint64_t v, std::vector<uint8_t>* out) {
  for (; v >= 0x80; v >>= 7) out->push_back(static_cast<uint8_t>(v | 0x80));
  out->push_back(static_cast<uint8_t>(v));
}

// Zigzag keeps small differences of either sign short: d = 3 gives 6 and d = -3 gives 5, so an
// address near the previous one costs one byte.
void PutDifference(ea_t from, ea_t to, std::vector<uint8_t>* out) {
  const int64_t d = int64_t{to} - int64_t{from};
  PutNumber(static_cast<uint64_t>((d << 1) ^ (d >> 63)), out);
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

  // Fails when the bytes end before a byte without the high bit, after ten bytes, or when the
  // value exceeds limit.
  bool Number(uint64_t limit, uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && at_ != end_; shift += 7) {
      const uint8_t b = *at_++;
      *v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return *v <= limit;
    }
    return false;
  }

  bool Address(ea_t from, ea_t* ea) {
    // A difference of two addresses, zigzagged, is below 2^33.
    uint64_t z = 0;
    if (!Number(uint64_t{1} << 33, &z)) return false;
    // Undoes the zigzag, since ~(z & 1) + 1 is 0 or all ones: z = 5 gives 2 ^ -1 = -3, which is
    // added to from. A result outside 0..BADADDR is refused.
    const int64_t to = int64_t{from} + static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
    if (to < 0 || to > int64_t{BADADDR}) return false;
    *ea = static_cast<ea_t>(to);
    return true;
  }

  bool Text(std::string_view* text) {
    uint64_t n = 0;
    // A length longer than the bytes left fails here, so the view never reaches past end_.
    if (!Number(static_cast<uint64_t>(end_ - at_), &n)) return false;
    *text = std::string_view(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return true;
  }

  size_t left() const { return static_cast<size_t>(end_ - at_); }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

}  // namespace

HitList::Hit HitList::Iterator::operator*() const {
  const Record& r = list_->RecordAt(index_);
  // writer_ follows index_ through the ascending writers_, so it names the next hit that wrote;
  // only when it equals index_ does this hit have written addresses.
  const bool wrote =
      writer_ < list_->writers_.size() && list_->writers_[writer_] == static_cast<uint32_t>(index_);
  return Hit{list_->names_[r.pattern], r.pattern, r.address,
             wrote ? list_->WrittenOf(writer_) : std::span<const ea_t>()};
}

HitList::Iterator& HitList::Iterator::operator++() {
  // Moving writer_ only past a match keeps it in step with index_ without searching.
  if (writer_ < list_->writers_.size() && list_->writers_[writer_] == static_cast<uint32_t>(index_))
    ++writer_;
  ++index_;
  return *this;
}

HitList::Iterator HitList::begin() const {
  Ready();
  return Iterator(this, 0, 0);
}

HitList::Hit HitList::operator[](size_t i) const {
  Ready();
  const Record& r = RecordAt(i);
  // writers_ ascends because Append pushes count_ as it grows, so a binary search finds whether
  // hit i wrote and which writer slot it has.
  const auto it = std::lower_bound(writers_.begin(), writers_.end(), static_cast<uint32_t>(i));
  const bool wrote = it != writers_.end() && *it == static_cast<uint32_t>(i);
  return Hit{
      names_[r.pattern], r.pattern, r.address,
      wrote ? WrittenOf(static_cast<size_t>(it - writers_.begin())) : std::span<const ea_t>()};
}

std::span<const ea_t> HitList::WrittenOf(size_t writer) const {
  // written_ends_ holds cumulative ends: with ends 2 and 5, writer 1 owns written_[2, 5).
  const uint32_t first = writer == 0 ? 0 : written_ends_[writer - 1];
  return std::span<const ea_t>(written_).subspan(first, written_ends_[writer] - first);
}

void HitList::Add(std::string_view pattern, ea_t address, std::span<const ea_t> written) {
  Ready();
  // Once a hit is added the packed frame no longer matches the list, so it is dropped.
  frame_.reset();
  // The first new pattern gets 0, and each hit stores only its pattern's index.
  auto it = index_.find(pattern);
  if (it == index_.end()) {
    it = index_.emplace(std::string(pattern), static_cast<uint32_t>(names_.size())).first;
    names_.emplace_back(pattern);
  }
  Append(it->second, address, written);
}

void HitList::Append(uint32_t pattern, ea_t address, std::span<const ea_t> written) {
  if ((count_ & (kBlockSize - 1)) == 0) {
    blocks_.emplace_back();
    // Each block is reserved to its full size, so appending never moves earlier records.
    blocks_.back().reserve(kBlockSize);
  }
  blocks_.back().push_back({address, pattern});
  if (!written.empty()) {
    // Only hits that wrote something take a writers_ entry.
    writers_.push_back(static_cast<uint32_t>(count_));
    written_.insert(written_.end(), written.begin(), written.end());
    written_ends_.push_back(static_cast<uint32_t>(written_.size()));
  }
  ++count_;
}

std::vector<uint8_t> HitList::Pack() const {
  std::vector<uint8_t> out;
  PackInPieces([&](std::span<const uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  });
  return out;
}

// The layout is the name count, then each name as its length and bytes. Each hit then gives its
// name index and its address as a difference from the previous hit's (the first from 0). Then come
// the number of written addresses and each one as a difference from the one before, starting from
// the hit's address. The hit count itself is not written; Unpack is given it.
bool HitList::PackInPieces(const std::function<bool(std::span<const uint8_t>)>& sink) const {
  Ready();
  std::vector<uint8_t> out;
  out.reserve(kPieceSize + 64);
  PutNumber(names_.size(), &out);
  for (const std::string& name : names_) {
    PutNumber(name.size(), &out);
    out.insert(out.end(), name.begin(), name.end());
    if (out.size() >= kPieceSize) {
      if (!sink(out)) return false;
      out.clear();
    }
  }
  ea_t previous = 0;
  size_t writer = 0;
  for (size_t i = 0; i < count_; ++i) {
    const Record& r = RecordAt(i);
    PutNumber(r.pattern, &out);
    PutDifference(previous, r.address, &out);
    previous = r.address;
    const bool wrote = writer < writers_.size() && writers_[writer] == static_cast<uint32_t>(i);
    const std::span<const ea_t> written = wrote ? WrittenOf(writer++) : std::span<const ea_t>();
    PutNumber(written.size(), &out);
    ea_t last = r.address;
    for (ea_t ea : written) {
      PutDifference(last, ea, &out);
      last = ea;
    }
    // The buffer is handed on once it passes kPieceSize, which bounds its size; a sink returning
    // false stops the packing.
    if (out.size() >= kPieceSize) {
      if (!sink(out)) return false;
      out.clear();
    }
  }
  // Sends the last partial piece, but not an empty one.
  return out.empty() || sink(out);
}

// With out null the data is only checked.
bool HitList::Unpack(const uint8_t* data, size_t size, uint64_t count, HitList* out) {
  Reader in(data, size);
  uint64_t name_count = 0;
  if (!in.Number(in.left(), &name_count)) return false;
  std::vector<uint32_t> index;  // the data's name -> out's
  for (uint64_t n = 0; n < name_count; ++n) {
    std::string_view name;
    if (!in.Text(&name)) return false;
    if (!out) continue;
    auto it = out->index_.find(name);
    if (it == out->index_.end()) {
      it = out->index_.emplace(std::string(name), static_cast<uint32_t>(out->names_.size())).first;
      out->names_.emplace_back(name);
    }
    index.push_back(it->second);
  }
  // Every hit takes at least three bytes, and names one.
  if (count > in.left() / 3 || (count > 0 && name_count == 0)) return false;
  ea_t previous = 0;
  std::vector<ea_t> written;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t name = 0, written_count = 0;
    ea_t address = 0;
    // A name index above name_count - 1 is refused, so index[name] stays in range.
    if (!in.Number(name_count - 1, &name) || !in.Address(previous, &address) ||
        !in.Number(in.left(), &written_count)) {
      return false;
    }
    previous = address;
    written.resize(written_count);
    ea_t last = address;
    for (uint64_t w = 0; w < written_count; ++w) {
      // Written addresses after the first must strictly ascend; a repeat or a step back fails.
      if (!in.Address(last, &written[w]) || (w > 0 && written[w] <= last)) return false;
      last = written[w];
    }
    if (out) out->Append(index[name], address, written);
  }
  // Leftover bytes make the data invalid, so the given count must fit the data exactly.
  return in.left() == 0;
}

HitList HitList::FromFrame(std::vector<uint8_t> frame, uint64_t count, uint64_t size) {
  HitList list;
  // size is the unpacked length, which Unframe uses to size its buffer.
  list.frame_ = std::make_shared<const Frame>(Frame{std::move(frame), size, nullptr, false});
  list.count_ = count;
  return list;
}

HitList HitList::WhenRead(Fetch fetch, uint64_t count, uint64_t size) {
  HitList list;
  // There are no bytes yet: fetch supplies them the first time the frame is needed.
  list.frame_ = std::make_shared<const Frame>(Frame{{}, size, std::move(fetch), false});
  list.count_ = count;
  return list;
}

bool HitList::Frame::Fetched() const {
  if (fetch) {
    // The fetch is moved out and cleared before it runs, so it runs at most once; after a failure,
    // damaged stays set and bytes stays empty.
    const Fetch read = std::move(fetch);
    fetch = nullptr;
    damaged = !read(&bytes);
    if (damaged) bytes = {};
  }
  return !damaged;
}

const std::vector<uint8_t>* HitList::frame() const {
  // Returns null both for a list that was never framed and for one whose fetch failed.
  if (!frame_ || !frame_->Fetched()) return nullptr;
  return &frame_->bytes;
}

void HitList::Unframe() const {
  // A frame that cannot be fetched leaves the list empty through count_ = 0.
  unpacked_ = true;
  if (!frame_->Fetched()) {
    count_ = 0;
    return;
  }
  // Unpacking into a fresh list leaves this one untouched when the data fails part way; only a
  // full success is moved in.
  HitList fresh;
  std::vector<uint8_t> packed(frame_->size);
  const size_t got =
      ZSTD_decompress(packed.data(), packed.size(), frame_->bytes.data(), frame_->bytes.size());
  // The frame was checked when it was read: this fails only without memory.
  if (ZSTD_isError(got) || got != packed.size() ||
      !Unpack(packed.data(), packed.size(), count_, &fresh)) {
    count_ = 0;
    return;
  }
  blocks_ = std::move(fresh.blocks_);
  names_ = std::move(fresh.names_);
  writers_ = std::move(fresh.writers_);
  written_ends_ = std::move(fresh.written_ends_);
  written_ = std::move(fresh.written_);
  index_ = std::move(fresh.index_);
}

}  // namespace wb::store
