// Segments, bytes, flags, names, entry points and analysis bits of the open
// database.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "kernel_state.h"

insn_t cmd{};

namespace dravhost {
namespace detail {

State& Db() {
  static State state;
  return state;
}

Segment* FindSegmentSlow(ea_t ea) {
  State& db = Db();
  auto& segs = db.segments;
  // First segment whose start is above ea; the one before it may hold ea.
  auto it = std::upper_bound(segs.begin(), segs.end(), ea,
                             [](ea_t a, const Segment& s) { return a < s.start; });
  if (it == segs.begin()) return nullptr;
  --it;
  if (ea >= it->end) return nullptr;
  db.last_segment = &*it;
  return &*it;
}

}  // namespace detail

using detail::Db;
using detail::FindSegment;

namespace {
ByteWriteObserver g_write_observer = nullptr;
void* g_write_context = nullptr;
}  // namespace

void SetByteWriteObserver(ByteWriteObserver observer, void* context) {
  g_write_observer = observer;
  g_write_context = context;
}

void detail::NotifyByteWrite(ea_t ea) {
  if (g_write_observer) g_write_observer(ea, g_write_context);
}

void NewDatabase() {
  // The installation folder belongs to the workbench, not to a database.
  std::string dir = std::move(Db().install_dir);
  Db() = detail::State{};
  Db().install_dir = std::move(dir);
}

DatabaseSlot::DatabaseSlot() : state_(std::make_unique<detail::State>()) {}

DatabaseSlot::~DatabaseSlot() = default;

void DatabaseSlot::Swap() {
  std::swap(Db(), *state_);
  std::swap(Db().install_dir, state_->install_dir);
}

void CloseDatabase() {
  NewDatabase();
}

bool AddSegment(Segment&& segment) {
  const uint64_t size = uint64_t{segment.end} - segment.start;
  if (segment.end <= segment.start || segment.end > BADADDR || segment.bytes.size() != size ||
      segment.original.size() != size || segment.flags.size() != size ||
      segment.abits.size() != size) {
    return false;
  }
  detail::State& db = Db();
  auto at = std::lower_bound(db.segments.begin(), db.segments.end(), segment.start,
                             [](const Segment& s, ea_t a) { return s.start < a; });
  if ((at != db.segments.end() && at->start < segment.end) ||
      (at != db.segments.begin() && std::prev(at)->end > segment.start)) {
    return false;
  }
  db.segments.insert(at, std::move(segment));
  db.last_segment = nullptr;  // the insertion may have moved every segment
  return true;
}

bool AddSegment(ea_t start, uint32_t size, const std::string& name,
                const std::vector<uint8_t>& bytes, bool executable) {
  return AddSegment(start, size, name, bytes, executable ? SegmentClass::Code : SegmentClass::Data);
}

bool AddSegment(ea_t start, uint32_t size, const std::string& name,
                const std::vector<uint8_t>& bytes, SegmentClass segment_class) {
  return AddSegment(start, size, name, std::vector<uint8_t>(bytes), segment_class);
}

bool AddSegment(ea_t start, uint32_t size, const std::string& name, std::vector<uint8_t>&& bytes,
                SegmentClass segment_class) {
  if (size == 0 || bytes.size() > size) return false;
  // end is exclusive and must itself be an address, so the last byte can be
  // at most 0xFFFFFFFE (0xFFFFFFFF is BADADDR).
  if (uint64_t{start} + size > uint64_t{BADADDR}) return false;
  ea_t end = start + size;
  detail::State& db = Db();
  for (const Segment& s : db.segments) {
    if (start < s.end && s.start < end) return false;
  }
  Segment seg;
  seg.start = start;
  seg.end = end;
  seg.name = name;
  seg.executable = segment_class == SegmentClass::Code;
  seg.segment_class = segment_class;
  seg.bytes.assign(size, 0xFF);
  // The pages the bytes fill whole stay where the bytes are; a page of one
  // value is kept as that value, as a write of it would keep it. The part
  // of a last page is copied: a page is read and copied whole, and the
  // bytes end inside it.
  using Pages = PagedArray<uint8_t>;
  const size_t valued = bytes.size();
  const size_t whole = valued >> Pages::kPageBits;
  const auto owner = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  for (size_t k = 0; k < whole; ++k) {
    uint8_t* page = owner->data() + (k << Pages::kPageBits);
    if (std::all_of(page, page + Pages::kPageSize, [&](uint8_t v) { return v == page[0]; })) {
      seg.bytes.Fill(k << Pages::kPageBits, Pages::kPageSize, page[0]);
    } else {
      seg.bytes.Share(k, std::shared_ptr<uint8_t[]>(owner, page));
    }
  }
  seg.bytes.Write(whole << Pages::kPageBits, valued - (whole << Pages::kPageBits),
                  owner->data() + (whole << Pages::kPageBits));
  seg.original = seg.bytes;  // shares every page until a byte changes
  seg.flags = FlagArray(size, 0);
  seg.flags.bits.Fill(0, valued, FlagArray::Pack(FF_IVL));
  seg.abits.assign(size, 0);
  auto at = std::lower_bound(db.segments.begin(), db.segments.end(), start,
                             [](const Segment& s, ea_t a) { return s.start < a; });
  db.segments.insert(at, std::move(seg));
  db.last_segment = nullptr;  // the insertion may have moved every segment
  return true;
}

const std::vector<Segment>& Segments() {
  return Db().segments;
}

Segment* SegmentAt(ea_t ea) {
  return FindSegment(ea);
}

void AddEntryPoint(ea_t ea) {
  auto& entries = Db().entry_points;
  if (std::find(entries.begin(), entries.end(), ea) == entries.end()) entries.push_back(ea);
  QueueCode(ea);
}

const std::vector<ea_t>& EntryPoints() {
  return Db().entry_points;
}

namespace detail {
// Relaxed: a plain store on the reading path; the reader wants a recent value,
// not an ordering.
std::atomic<ea_t> g_last_read{BADADDR};
}  // namespace detail

ea_t LastReadAddress() {
  return detail::g_last_read.load(std::memory_order_relaxed);
}

uint32_t GetAbits(ea_t ea) {
  const Segment* seg = FindSegment(ea);
  return seg ? seg->abits.get(ea - seg->start) : 0;
}

}  // namespace dravhost

using dravhost::Segment;
using dravhost::detail::FindSegment;

uint8_t get_byte(ea_t ea) {
  dravhost::detail::g_last_read.store(ea, std::memory_order_relaxed);
  const Segment* seg = FindSegment(ea);
  // Bytes without a value are stored as 0xFF, so no flag check is needed.
  return seg ? seg->bytes.get(ea - seg->start) : 0xFF;
}

// Whole runs at a time: a segment's part is copied, a gap between segments is
// filled with 0xFF in one go. Addresses wrap as ea + k does for get_byte.
size_t get_many_bytes(ea_t ea, void* buf, size_t size) {
  dravhost::detail::g_last_read.store(ea, std::memory_order_relaxed);
  auto* out = static_cast<uint8_t*>(buf);
  const auto& segs = dravhost::detail::Db().segments;
  size_t done = 0;
  while (done < size) {
    const ea_t at = static_cast<ea_t>(ea + done);
    const size_t left = size - done;
    size_t n;
    if (const Segment* seg = FindSegment(at)) {
      n = std::min<size_t>(left, seg->end - at);
      seg->bytes.Read(at - seg->start, n, out + done);
    } else {
      auto next = std::upper_bound(segs.begin(), segs.end(), at,
                                   [](ea_t a, const Segment& s) { return a < s.start; });
      uint64_t gap = next == segs.end() ? (uint64_t{1} << 32) - at : uint64_t{next->start} - at;
      n = static_cast<size_t>(std::min<uint64_t>(left, gap));
      std::memset(out + done, 0xFF, n);
    }
    done += n;
  }
  return size;
}

uint16_t get_word(ea_t ea) {
  return static_cast<uint16_t>(get_byte(ea) | (get_byte(ea + 1) << 8));
}

uint32_t get_long(ea_t ea) {
  return uint32_t{get_word(ea)} | (uint32_t{get_word(ea + 2)} << 16);
}

bool put_byte(ea_t ea, uint32_t value) {
  Segment* seg = FindSegment(ea);
  if (!seg) return false;
  size_t off = ea - seg->start;
  const bool changed =
      seg->bytes.get(off) != static_cast<uint8_t>(value) || !(seg->flags[off] & FF_IVL);
  seg->bytes.set(off, static_cast<uint8_t>(value));
  seg->flags[off] |= FF_IVL;
  if (changed) dravhost::detail::NotifyByteWrite(ea);
  return true;
}

void put_word(ea_t ea, uint64_t value) {
  put_byte(ea, static_cast<uint32_t>(value & 0xFF));
  put_byte(ea + 1, static_cast<uint32_t>((value >> 8) & 0xFF));
}

void put_long(ea_t ea, uint64_t value) {
  put_word(ea, value & 0xFFFF);
  put_word(ea + 2, (value >> 16) & 0xFFFF);
}

flags_t get_flags_ex(ea_t ea, int /*how*/) {
  const Segment* seg = FindSegment(ea);
  if (!seg) return 0;
  size_t off = ea - seg->start;
  flags_t f = seg->flags[off];
  return (f & FF_IVL) ? (f | seg->bytes.get(off)) : f;
}

void set_abits(ea_t ea, uint32_t bits) {
  if (Segment* seg = FindSegment(ea)) {
    const size_t off = ea - seg->start;
    seg->abits.set(off, static_cast<uint8_t>(seg->abits.get(off) | bits));
  }
}

void clr_abits(ea_t ea, uint32_t bits) {
  if (Segment* seg = FindSegment(ea)) {
    const size_t off = ea - seg->start;
    seg->abits.set(off, static_cast<uint8_t>(seg->abits.get(off) & ~bits));
  }
}
