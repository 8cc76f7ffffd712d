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
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace dravhost {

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
    pages_.assign((size + kPageSize - 1) >> kPageBits, Page{fill, nullptr});
  }
  size_t size() const { return size_; }

  T get(size_t i) const {
    const Page& p = pages_[i >> kPageBits];
    return p.data ? p.data[i & (kPageSize - 1)] : p.fill;
  }
  T operator[](size_t i) const { return get(i); }
  void set(size_t i, T value) {
    Page& p = pages_[i >> kPageBits];
    if (!p.data && value == p.fill) return;
    Own(p)[i & (kPageSize - 1)] = value;
  }

  // Copies n entries from i on into out.
  void Read(size_t i, size_t n, T* out) const {
    while (n > 0) {
      const Page& p = pages_[i >> kPageBits];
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
    const Page& p = pages_[i >> kPageBits];
    const size_t at = i & (kPageSize - 1);
    if (p.data && at + n <= kPageSize) return p.data.get() + at;
    Read(i, n, scratch);
    return scratch;
  }
  // Puts n entries from in at i on. A whole page that is written even is
  // kept as its one value.
  void Write(size_t i, size_t n, const T* in) {
    while (n > 0) {
      Page& p = pages_[i >> kPageBits];
      const size_t at = i & (kPageSize - 1);
      const size_t k = std::min(n, kPageSize - at);
      const bool even = std::all_of(in, in + k, [&](T v) { return v == in[0]; });
      const bool whole = at == 0 && (k == kPageSize || i + k == size_);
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
      Page& p = pages_[i >> kPageBits];
      const size_t at = i & (kPageSize - 1);
      const size_t k = std::min(n, kPageSize - at);
      if (at == 0 && (k == kPageSize || i + k == size_)) {
        p.fill = value;
        p.data = nullptr;
      } else if (p.data || p.fill != value) {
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
  bool page_even(size_t k) const { return !pages_[k].data; }
  T page_fill(size_t k) const { return pages_[k].fill; }
  // Whether page k holds the same entries here and in other without looking
  // at them: both even with one value, or one page shared by both.
  bool page_same(const PagedArray& other, size_t k) const {
    const Page &x = pages_[k], &y = other.pages_[k];
    return x.data ? x.data == y.data : !y.data && x.fill == y.fill;
  }
  // Memory the array holds in pages of its own or shared, in bytes.
  size_t page_bytes() const {
    size_t n = 0;
    for (const Page& p : pages_) n += p.data ? kPageSize * sizeof(T) : 0;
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
  struct Page {
    T fill{};
    std::shared_ptr<T[]> data;  // null: every entry is fill
  };

  // The entries of p, its own: an even page gets them, a shared one a copy.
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
  std::vector<Page> pages_;
};

}  // namespace dravhost
