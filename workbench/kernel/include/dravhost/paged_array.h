// One value per address of a segment, kept in pages of kPageSize entries. A
// page whose entries are all equal is kept as that one value and costs no
// memory, and pages are shared between copies of an array until one of them
// writes to the page (copy on write). The common cases cost next to nothing
// this way:
// - a 256 MiB segment without values (bss) is 16,384 even pages;
// - the flags of bytes that were never analysed are one value per page;
// - the original values of a segment are a copy of its bytes taken when it
//   is loaded: a run that patches a few bytes copies the pages it writes to,
//   and the bytes of every other page stay shared;
// - a snapshot of the bytes before a run is another such copy, and what the
//   run changed is found by comparing only the pages that are no longer
//   shared.
//
// Example: a segment of 40,000 bytes is 3 pages (16,384 + 16,384 + 7,232
// entries). Loading it writes its bytes into 3 pages of their own; its
// flags are 3 even pages of FF_IVL. Copying the bytes for the originals
// shares the 3 pages. put_byte at offset 20,000 then copies page 1 of the
// bytes and writes into the copy; the originals keep the old page 1, and a
// patch list compares page 1 only.
//
// Reading an entry is a page lookup and an index; writing into an even or
// shared page first gives the array a page of its own. Like the rest of the
// kernel, for one thread.
//
// A page can also be pending: its entries are not known yet but come from a
// PendingPage (a chunk of a database file not inflated yet) the first time
// anything reads or writes part of the page, or asks how it is kept. Copies
// share the pending page as they share any other, and the source gives each
// of them the same entries (the same page of memory), so that they still
// compare as shared. Only a write of a whole page replaces a pending page
// without loading it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace dravhost {

// Where the entries of pending pages come from. Load gives the entries of
// page k of the array that asks, the same ones each time: *data set to the
// page's own entries (kPageSize of them), or *data left null and *fill the
// value of every entry. It may not touch the array that asks. One source
// may stand for several pages of an array.
template <typename T>
class PendingPage {
 public:
  virtual ~PendingPage() = default;
  virtual void Load(size_t k, T* fill, std::shared_ptr<T[]>* data) const = 0;
};

template <typename T>
class PagedArray {
 public:
  // 16 KiB pages: small enough that a copy for one written byte is cheap,
  // large enough that the page table of 1 GiB of addresses is 1.5 MB.
  static constexpr size_t kPageBits = 14;
  static constexpr size_t kPageSize = size_t{1} << kPageBits;

  PagedArray() = default;
  PagedArray(size_t size, T fill) { assign(size, fill); }

  void assign(size_t size, T fill) {
    size_ = size;
    pages_.assign((size + kPageSize - 1) >> kPageBits, Page{nullptr, fill, false});
  }
  size_t size() const { return size_; }

  T get(size_t i) const {
    const Page& p = pages_[i >> kPageBits];
    if (p.pending) [[unlikely]]
      return LoadedPage(i >> kPageBits).get(i & (kPageSize - 1));
    return p.data ? p.data[i & (kPageSize - 1)] : p.fill;
  }
  T operator[](size_t i) const { return get(i); }
  void set(size_t i, T value) {
    Page& p = Settled(i >> kPageBits);
    if (!p.data && value == p.fill) return;
    Own(p)[i & (kPageSize - 1)] = value;
  }

  // Copies n entries from i on into out.
  void Read(size_t i, size_t n, T* out) const {
    while (n > 0) {
      const Page& p = Settled(i >> kPageBits);
      const size_t at = i & (kPageSize - 1);
      const size_t k = std::min(n, kPageSize - at);
      if (p.data) {
        std::memcpy(out, p.data.get() + at, k * sizeof(T));
      } else {
        std::fill(out, out + k, p.fill);
      }
      out += k;
      i += k;
      n -= k;
    }
  }
  // The n entries from i on: in place when they lie in one page with its
  // own entries, else copied into scratch (which holds at least n).
  const T* Span(size_t i, size_t n, T* scratch) const {
    const Page& p = Settled(i >> kPageBits);
    const size_t at = i & (kPageSize - 1);
    if (p.data && at + n <= kPageSize) return p.data.get() + at;
    Read(i, n, scratch);
    return scratch;
  }
  // Puts n entries from in at i on. A whole page that is written even is
  // kept as its one value.
  void Write(size_t i, size_t n, const T* in) {
    while (n > 0) {
      const size_t at = i & (kPageSize - 1);
      const size_t k = std::min(n, kPageSize - at);
      const bool even = std::all_of(in, in + k, [&](T v) { return v == in[0]; });
      const bool whole = at == 0 && (k == kPageSize || i + k == size_);
      // What a whole page held before does not matter.
      Page& p = whole ? Replaced(i >> kPageBits) : Settled(i >> kPageBits);
      if (even && (whole || (!p.data && in[0] == p.fill))) {
        p.fill = in[0];
        p.data = nullptr;
      } else if (whole && (!p.data || p.data.use_count() > 1)) {
        // Every entry is written: a page of its own without filling it
        // first (loading a database writes every page this way).
        p.data = std::make_shared_for_overwrite<T[]>(kPageSize);
        std::memcpy(p.data.get(), in, k * sizeof(T));
      } else {
        std::memcpy(Own(p) + at, in, k * sizeof(T));
      }
      in += k;
      i += k;
      n -= k;
    }
  }
  // Sets n entries from i on to value.
  void Fill(size_t i, size_t n, T value) {
    while (n > 0) {
      const size_t at = i & (kPageSize - 1);
      const size_t k = std::min(n, kPageSize - at);
      if (at == 0 && (k == kPageSize || i + k == size_)) {
        Page& p = Replaced(i >> kPageBits);
        p.fill = value;
        p.data = nullptr;
      } else if (Page& p = Settled(i >> kPageBits); p.data || p.fill != value) {
        T* data = Own(p);
        std::fill(data + at, data + at + k, value);
      }
      i += k;
      n -= k;
    }
  }

  // Pages, for whoever stores, compares or scans the array a page at a time:
  // page k covers entries [k * kPageSize, min(size, (k + 1) * kPageSize)).
  size_t page_count() const { return pages_.size(); }
  size_t page_length(size_t k) const { return std::min(kPageSize, size_ - k * kPageSize); }
  bool page_even(size_t k) const { return !Settled(k).data; }
  T page_fill(size_t k) const { return Settled(k).fill; }
  // Whether page k holds the same entries here and in other without looking
  // at them: both even with one value, or one page shared by both (also
  // while both still wait for it from one source).
  bool page_same(const PagedArray& other, size_t k) const {
    if (pages_[k].pending && other.pages_[k].pending && pages_[k].data == other.pages_[k].data) {
      return true;
    }
    const Page &x = Settled(k), &y = other.Settled(k);
    return x.data ? x.data == y.data : !y.data && x.fill == y.fill;
  }

  // Makes page k hold the kPageSize entries at data, whatever it held,
  // shared with whoever else holds them: data may point into a larger
  // buffer that it keeps alive (std::shared_ptr's aliasing constructor), so
  // that an array takes over a buffer a page at a time without copying it.
  void Share(size_t k, std::shared_ptr<T[]> data) { pages_[k] = Page{std::move(data), T{}, false}; }

  // Makes page k pending on source, whatever it held.
  void SetPending(size_t k, std::shared_ptr<const PendingPage<T>> source) {
    T* const at = reinterpret_cast<T*>(const_cast<PendingPage<T>*>(source.get()));
    pages_[k] = Page{std::shared_ptr<T[]>(std::move(source), at), T{}, true};
  }
  bool page_pending(size_t k) const { return pages_[k].pending; }
  // Loads every pending page now.
  void Settle() const {
    for (size_t k = 0; k < pages_.size(); ++k) Settled(k);
  }

  // Memory the array holds in pages of its own or shared, in bytes (a
  // pending page holds none yet).
  size_t page_bytes() const {
    size_t n = 0;
    for (const Page& p : pages_) n += p.data && !p.pending ? kPageSize * sizeof(T) : 0;
    return n;
  }

  // Equal entries, however they are kept.
  friend bool operator==(const PagedArray& a, const PagedArray& b) {
    if (a.size_ != b.size_) return false;
    for (size_t k = 0; k < a.pages_.size(); ++k) {
      if (a.page_same(b, k)) continue;
      for (size_t i = k * kPageSize, end = i + a.page_length(k); i < end; ++i) {
        if (a.get(i) != b.get(i)) return false;
      }
    }
    return true;
  }

 private:
  // 24 bytes for bytes and flags: an array has one per 16 KiB, and an open
  // of a database makes them for every address at once.
  struct Page {
    // The page's own entries; null: every entry is fill. While the page is
    // pending, its entries are not known yet: data then owns and points to
    // the PendingPage they come from when first used (Source).
    std::shared_ptr<T[]> data;
    T fill{};
    bool pending = false;
  };
  static_assert(alignof(T) <= alignof(PendingPage<T>), "a page's source is kept where its data is");
  static const PendingPage<T>* Source(const std::shared_ptr<T[]>& data) {
    return reinterpret_cast<const PendingPage<T>*>(data.get());
  }

  // Page k, loaded first when it is pending. Loading changes how the page is
  // kept, not its entries, so a reader may do it.
  Page& Settled(size_t k) const {
    Page& p = pages_[k];
    if (p.pending) [[unlikely]]
      Load(p, k);
    return p;
  }
  // Page k about to be written whole: pending no more, without loading.
  Page& Replaced(size_t k) {
    Page& p = pages_[k];
    if (p.pending) p = Page{};
    return p;
  }
  [[gnu::noinline]] void Load(Page& p, size_t k) const {
    // Kept alive while it loads: the page no longer holds it.
    const std::shared_ptr<T[]> source = std::move(p.data);
    p = Page{};
    Source(source)->Load(k, &p.fill, &p.data);
  }
  // The entries of page k after loading it, for get().
  struct View {
    const Page& p;
    T get(size_t at) const { return p.data ? p.data[at] : p.fill; }
  };
  [[gnu::noinline]] View LoadedPage(size_t k) const { return {Settled(k)}; }

  // The entries of p, its own: an even page gets them, a shared one a copy.
  // p is not pending.
  T* Own(Page& p) {
    if (!p.data) {
      auto data = std::make_shared_for_overwrite<T[]>(kPageSize);
      std::fill(data.get(), data.get() + kPageSize, p.fill);
      p.data = std::move(data);
    } else if (p.data.use_count() > 1) {
      auto data = std::make_shared_for_overwrite<T[]>(kPageSize);
      std::memcpy(data.get(), p.data.get(), kPageSize * sizeof(T));
      p.data = std::move(data);
    }
    return p.data.get();
  }

  size_t size_ = 0;
  // Mutable: a pending page is loaded by whoever first reads it.
  mutable std::vector<Page> pages_;
};

}  // namespace dravhost
