// EdgeMatrix and CStack against plain reference structures: the square byte
// matrix with its Grow, and a std::list.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <vector>

#include "rebuild/graph.h"
#include "rebuild/listing.h"

namespace dravlen {
namespace {

// The square matrix as first designed: side x side bytes, row-major.
struct SquareMatrix {
  std::vector<uint8_t> cells = std::vector<uint8_t>(25, 0);
  uint32_t count = 0;
  uint32_t side = 5;

  uint8_t Get(uint32_t r, uint32_t c) const {
    return r < count && c < count ? cells[size_t{r} * side + c] : 0;
  }
  void Grow(uint32_t index) {
    uint32_t next = side * 2;
    if (next <= index) next += index;
    std::vector<uint8_t> grown(size_t{next} * next, 0);
    for (uint32_t r = 0; r < count; ++r)
      std::copy_n(cells.begin() + size_t{r} * side, count, grown.begin() + size_t{r} * next);
    cells.swap(grown);
    side = next;
    count = index;
  }
  void Set(uint32_t r, uint32_t c, uint8_t v) {
    if (r >= side) Grow(r);
    if (c >= side) Grow(c);
    cells[size_t{r} * side + c] = v;
    if (r >= count) count = r + 1;
    if (c >= count) count = c + 1;
  }
  uint32_t CountPredecessors(uint32_t c) const {
    uint32_t n = 0;
    for (uint32_t r = 0; r < count; ++r) n += Get(r, c) != 0;
    return n;
  }
};

void ExpectSame(const EdgeMatrix& m, const SquareMatrix& ref, const std::string& when) {
  ASSERT_EQ(m.count(), ref.count) << when;
  ASSERT_EQ(m.side(), ref.side) << when;
  // Two past side, to see that Get answers 0 outside the covered square.
  for (uint32_t r = 0; r < ref.side + 2; ++r) {
    for (uint32_t c = 0; c < ref.side + 2; ++c)
      ASSERT_EQ(m.Get(r, c), ref.Get(r, c)) << when << " cell " << r << "," << c;
    ASSERT_EQ(m.CountPredecessors(r), ref.CountPredecessors(r)) << when << " column " << r;
    // Row() lists exactly the nonzero cells, in column order.
    std::vector<EdgeMatrix::Cell> expected;
    for (uint32_t c = 0; c < ref.count; ++c)
      if (ref.Get(r, c) != 0) expected.emplace_back(c, ref.Get(r, c));
    const auto row = m.Row(r);
    ASSERT_EQ(std::vector<EdgeMatrix::Cell>(row.begin(), row.end()), expected)
        << when << " row " << r;
  }
}

struct SetCase {
  uint32_t row, column;
  uint8_t value;
};

TEST(EdgeMatrix, StartsEmptyWithSideFive) {
  EdgeMatrix m;
  ExpectSame(m, SquareMatrix{}, "new");
}

// Each sequence is applied in order and compared after every Set: growth by
// doubling (side 5, index 5 -> 10) and by doubling plus the index (side 5,
// index 12 -> 22), a column beyond side, an overwrite of a plain edge by a
// condition code and back, and the count raised past a row without columns.
TEST(EdgeMatrix, FollowsTheSquareMatrixThroughSetAndGrow) {
  const std::vector<std::vector<SetCase>> sequences = {
      {{0, 1, 1}, {1, 2, 1}, {0, 3, 0x74}, {3, 2, 1}},
      {{0, 5, 1}, {5, 0, 0x75}},
      {{0, 12, 1}, {12, 3, 1}},
      {{12, 0, 1}},
      {{2, 40, 0xE3}, {40, 41, 1}, {100, 2, 1}},
      {{0, 1, 1}, {0, 1, 0x74}, {0, 1, 1}, {2, 1, 0x7F}, {3, 1, 1}},
      {{4, 4 + 1, 1}, {9, 3, 1}, {10, 11, 1}},
  };
  for (size_t s = 0; s < sequences.size(); ++s) {
    EdgeMatrix m;
    SquareMatrix ref;
    for (size_t k = 0; k < sequences[s].size(); ++k) {
      const auto& op = sequences[s][k];
      m.Set(op.row, op.column, op.value);
      ref.Set(op.row, op.column, op.value);
      ExpectSame(m, ref, "sequence " + std::to_string(s) + " step " + std::to_string(k));
    }
  }
}

TEST(EdgeMatrix, FollowsTheSquareMatrixOnRandomEdges) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    EdgeMatrix m;
    SquareMatrix ref;
    uint32_t nodes = 3 + random() % 60;
    for (int k = 0; k < 80; ++k) {
      uint32_t r = random() % nodes, c = random() % nodes;
      if (r == c) continue;
      uint8_t v = random() % 3 == 0 ? 1 : static_cast<uint8_t>(0x70 + random() % 16);
      m.Set(r, c, v);
      ref.Set(r, c, v);
    }
    ExpectSame(m, ref, "round " + std::to_string(round));
  }
}

TEST(CStack, BehavesAsAList) {
  std::mt19937 random(11);
  CStack stack;
  std::list<uint32_t> ref;
  uint32_t next = 0;
  for (int k = 0; k < 2000; ++k) {
    int op = random() % 4;
    if (op == 0 || ref.empty()) {
      stack.PushFront(next);
      ref.push_front(next++);
    } else if (op == 1) {
      ASSERT_EQ(stack.Front(), ref.front());
      stack.PopFront();
      ref.pop_front();
    } else if (op == 2) {
      ASSERT_EQ(stack.Back(), ref.back());
      stack.PopBack();
      ref.pop_back();
    } else {
      // Move the last entry before a random one, as the reordering does.
      uint32_t x = ref.back();
      ref.pop_back();
      stack.PopBack();
      if (ref.empty()) continue;
      auto at = std::next(ref.begin(), random() % ref.size());
      stack.InsertBefore(*at, x);
      ref.insert(at, x);
    }
    ASSERT_EQ(stack.Size(), ref.size());
    ASSERT_EQ(std::vector<uint32_t>(stack.begin(), stack.end()),
              std::vector<uint32_t>(ref.begin(), ref.end()));
    for (uint32_t probe : {0u, next / 2, next}) {
      ASSERT_EQ(stack.Contains(probe), std::find(ref.begin(), ref.end(), probe) != ref.end());
    }
  }
}

}  // namespace
}  // namespace dravlen
