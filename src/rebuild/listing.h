// The listing writer: "Rebuild code to text file".
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "host/kernel.h"
#include "rebuild/graph.h"

namespace dravlen {

// The ordered output list of a rebuild: the node indices in the order their
// code is written to the listing. Not a stack, whatever the name: a
// double-ended list that takes entries at the front or just before a given
// entry and gives them up at either end. Each node is in it at most once (the
// visit puts every node in once, the reordering moves or drops them), which
// lets the list keep its links in arrays indexed by node, so that finding an
// entry costs no scan.
class CStack {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint32_t*;
    using reference = uint32_t;

    uint32_t operator*() const { return node_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    friend class CStack;
    Iterator(const CStack* stack, uint32_t node) : stack_(stack), node_(node) {}
    const CStack* stack_;
    uint32_t node_;
  };

  void PushFront(uint32_t node);
  void PopFront();
  void PopBack();
  // Inserts node just before the entry before, which must be in the list.
  void InsertBefore(uint32_t before, uint32_t node);
  uint32_t Front() const { return head_; }
  uint32_t Back() const { return tail_; }
  bool Contains(uint32_t node) const { return node < linked_.size() && linked_[node] != 0; }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  Iterator begin() const { return Iterator(this, head_); }
  Iterator end() const { return Iterator(this, kNone); }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  void Reserve(uint32_t node);
  void Unlink(uint32_t node);

  std::vector<uint32_t> prev_, next_;
  std::vector<uint8_t> linked_;
  uint32_t head_ = kNone, tail_ = kNone;
  size_t size_ = 0;
};

// The seven characters written for a conditional edge of code 0x70..0x7F or
// 0xE3 ("jz     ", "jecxz  "); an empty text for any other code.
const char* ConditionMnemonic(uint8_t code);

// Appends the listing of the code reachable from start to fileName. False when
// the file cannot be opened or written, or the walk fails or is cancelled; the
// file then holds what it held before.
bool RebuildCode(ea_t start, const char* fileName);

}  // namespace dravlen
