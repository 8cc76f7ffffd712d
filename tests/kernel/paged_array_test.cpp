// The paged storage of the kernel's per-address arrays: writes give a page
// of its own to the array written, never to its copies.
#include "dravhost/paged_array.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using Pages = dravhost::PagedArray<uint8_t>;
constexpr size_t kPage = Pages::kPageSize;

// Two pages and a short third one, each written in a different way while a
// copy shares them; the copy keeps what it had and the array has exactly
// what was written.
TEST(PagedArray, WritesNeverReachACopy) {
  const size_t size = 2 * kPage + 100;
  std::vector<uint8_t> values(size);
  std::iota(values.begin(), values.end(), uint8_t{7});
  struct Case {
    const char* what;
    size_t at, n;
  } cases[] = {
      {"a whole page", 0, kPage},
      {"part of a page", kPage + 10, 20},
      {"the short last page whole", 2 * kPage, 100},
      {"across pages", kPage - 5, 10},
  };
  for (const Case& c : cases) {
    for (bool even_before : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (even_before ? ", even page" : ", page with values"));
      Pages array(size, 0xFF);
      if (!even_before) array.Write(0, size, std::vector<uint8_t>(size, 0x11).data());
      const Pages copy = array;
      std::vector<uint8_t> expected(size);
      array.Read(0, size, expected.data());
      array.Write(c.at, c.n, values.data() + c.at);
      std::copy_n(values.begin() + c.at, c.n, expected.begin() + c.at);
      std::vector<uint8_t> got(size), kept(size);
      array.Read(0, size, got.data());
      copy.Read(0, size, kept.data());
      EXPECT_EQ(got, expected);
      EXPECT_EQ(kept, std::vector<uint8_t>(size, even_before ? 0xFF : 0x11));
      for (size_t k = 0; k < array.page_count(); ++k) {
        const bool touched = c.at < (k + 1) * kPage && k * kPage < c.at + c.n;
        EXPECT_EQ(array.page_same(copy, k), !touched) << "page " << k;
      }
    }
  }
}

// A source of pending pages that counts how often it is asked, and keeps
// which page it was asked for last: a page of values 0, 1, 2, ... or, with
// even, of one value.
class CountingSource : public dravhost::PendingPage<uint8_t> {
 public:
  explicit CountingSource(bool even = false) : even_(even) {}
  void Load(size_t k, uint8_t* fill, std::shared_ptr<uint8_t[]>* data) const override {
    ++loads;
    asked = k;
    if (even_) {
      *fill = 0x5A;
      return;
    }
    if (!page_) {
      page_ = std::make_shared<uint8_t[]>(kPage);
      std::iota(page_.get(), page_.get() + kPage, uint8_t{0});
    }
    *data = page_;
  }
  mutable int loads = 0;
  mutable size_t asked = 0;

 private:
  bool even_;
  mutable std::shared_ptr<uint8_t[]> page_;
};

// Page 1 of three pending: everything that reads or writes part of it, or
// asks how it is kept, loads it once and sees its entries; a whole-page
// write replaces it without loading; the other pages never load.
TEST(PagedArray, APendingPageLoadsOnFirstUseOnly) {
  struct Case {
    const char* what;
    std::function<void(Pages&)> use;
    bool loads;
    uint8_t at_10;  // entry kPage + 10 afterwards
  } cases[] = {
      {"get", [](Pages& a) { EXPECT_EQ(a.get(kPage + 3), 3); }, true, 10},
      {"set", [](Pages& a) { a.set(kPage + 3, 0xEE); }, true, 10},
      {"Read",
       [](Pages& a) {
         uint8_t out[4];
         a.Read(kPage - 2, 4, out);
         EXPECT_EQ(out[3], 1);
       },
       true, 10},
      {"Span",
       [](Pages& a) {
         uint8_t scratch[4];
         EXPECT_EQ(a.Span(kPage + 8, 4, scratch)[2], 10);
       },
       true, 10},
      {"part of a page written",
       [](Pages& a) {
         const uint8_t value = 0x77;
         a.Write(kPage + 10, 1, &value);
       },
       true, 0x77},
      {"part of a page filled", [](Pages& a) { a.Fill(kPage + 9, 2, 0x66); }, true, 0x66},
      {"page_even", [](Pages& a) { EXPECT_FALSE(a.page_even(1)); }, true, 10},
      {"the whole page written",
       [](Pages& a) { a.Write(kPage, kPage, std::vector<uint8_t>(kPage, 0x44).data()); }, false,
       0x44},
      {"the whole page filled", [](Pages& a) { a.Fill(kPage, kPage, 0x33); }, false, 0x33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = std::make_shared<CountingSource>();
    Pages array(3 * kPage, 0xFF);
    array.SetPending(1, source);
    c.use(array);
    EXPECT_EQ(source->loads, c.loads ? 1 : 0);
    if (c.loads) {
      EXPECT_EQ(source->asked, 1u);
    }
    EXPECT_FALSE(array.page_pending(1));
    EXPECT_EQ(array.get(kPage + 10), c.at_10);
    EXPECT_EQ(array.get(0), 0xFF);
    EXPECT_EQ(array.get(2 * kPage + 5), 0xFF);
    EXPECT_EQ(source->loads, c.loads ? 1 : 0) << "loaded again";
  }
}

// Copies share a pending page: compared while both wait for it they are the
// same without loading, and each that loads it gets the same page, so they
// stay the same until one of them writes.
TEST(PagedArray, CopiesOfAPendingPageShareWhatItLoads) {
  for (bool even : {false, true}) {
    SCOPED_TRACE(even ? "an even page" : "a page with values");
    auto source = std::make_shared<CountingSource>(even);
    Pages array(kPage + 100, 0xFF);
    array.SetPending(0, source);
    const Pages copy = array;
    EXPECT_TRUE(array.page_same(copy, 0));
    EXPECT_EQ(source->loads, 0);
    EXPECT_EQ(array.get(7), even ? 0x5A : 7);
    EXPECT_TRUE(copy.page_pending(0));
    EXPECT_TRUE(array.page_same(copy, 0));
    EXPECT_EQ(source->loads, 2);
    EXPECT_TRUE(array == copy);
    array.set(7, 0x01);
    EXPECT_FALSE(array.page_same(copy, 0));
    EXPECT_EQ(copy.get(7), even ? 0x5A : 7);
  }
}

}  // namespace
