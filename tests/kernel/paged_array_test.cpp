// The paged storage of the kernel's per-address arrays: writes give a page
// of its own to the array written, never to its copies.
#include "dravhost/paged_array.h"

#include <gtest/gtest.h>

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

}  // namespace
