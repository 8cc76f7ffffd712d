// The flow graph builder: the walk from an address into a graph of
// instructions, with chains of unconditional jumps resolved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/kernel.h"
#include "rebuild/address_map.h"

namespace dravlen {

// The nodes of one rebuild, in the order the walk creates them. A node's index
// is its position; each address occurs once. Beside the array an address index
// answers lookups in constant time, with the answer a scan from index 0 would
// give (addresses are unique, so the first equal entry is the only one).
class NodeTable {
 public:
  // The index of the node at address, -1 when there is none.
  int Find(ea_t address) const;
  // Appends address as the next node and returns its index.
  int Append(ea_t address);
  size_t Size() const { return addresses_.size(); }
  ea_t Address(size_t index) const { return addresses_[index]; }

 private:
  std::vector<ea_t> addresses_;
  AddressMap<int> index_;
};

// Cell values of EdgeMatrix.
constexpr uint8_t kNoEdge = 0;
constexpr uint8_t kPlainEdge = 1;

// The edges of one rebuild, behaving as a square byte matrix of side x side
// cells of which the first count rows and columns are in use: row = the node
// that control leaves, column = the node it reaches, value 0 (none), 1 (plain
// flow) or a condition code. count and side evolve exactly as the square
// matrix's would, since count is visible in the listing's debug section and
// bounds the visits; but only the nonzero cells are stored, each row as a run
// sorted by column, with a count of nonzero cells per column, so the cost
// grows with nodes plus edges instead of with side squared. The runs of all
// rows share one array (a node has one or two edges out as a rule, and an
// allocation per row cost more than its cells): a row that outgrows its room
// moves to the end with twice the room, or grows in place when it is last.
class EdgeMatrix {
 public:
  using Cell = std::pair<uint32_t, uint8_t>;  // column, value

  // A matrix with count 0 and side 5, all cells zero.
  EdgeMatrix() = default;

  // The cell's value, 0 when row or column is not below count.
  uint8_t Get(uint32_t row, uint32_t column) const;
  // Grows for row, then for column, when they are not below side (doing
  // nothing more when that fails), stores value and raises count past both.
  void Set(uint32_t row, uint32_t column, uint8_t value);
  // Enlarges side to twice its value, plus index when that is not above index;
  // count becomes index. False, with nothing changed, when the new side does
  // not fit in 32 bits.
  bool Grow(uint32_t index);
  // The number of rows below count with a nonzero cell in column.
  uint32_t CountPredecessors(uint32_t column) const;

  uint32_t count() const { return count_; }
  uint32_t side() const { return side_; }
  // The nonzero cells of row in increasing column order; empty past count.
  // Valid until the next Set.
  std::span<const Cell> Row(uint32_t row) const;

 private:
  struct RowRun {
    uint32_t first = 0;  // into cells_
    uint32_t size = 0;
    uint32_t room = 0;
  };

  // Cells a row gets room for at its first edge; it doubles when full.
  static constexpr uint32_t kFirstRoom = 2;
  void MakeRoom(RowRun& run);

  uint32_t count_ = 0;
  uint32_t side_ = 5;
  std::vector<RowRun> rows_;            // grown on demand, never past count
  std::vector<Cell> cells_;             // the rows' runs
  std::vector<uint32_t> predecessors_;  // per column: rows with a nonzero cell
};

// The label line "loc_%X:\n" of an address (14 characters at most).
class LabelText {
 public:
  // "loc_%X:\n" with address.
  explicit LabelText(ea_t address);
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[15] = {};
  uint8_t size_ = 0;
};

// Writes value in uppercase hexadecimal without leading zeros (as "%X") at
// out, which has room for 8 characters; returns the number written.
size_t WriteHex(uint32_t value, char* out);

// node address -> the address where the walk step that last reached the node
// began; the node's label text is that address's LabelText ("loc_%X:\n").
// Kept as the address, 4 bytes, rather than as the text: the walk stores one
// per step, and the text is only needed for the nodes whose labels are
// written. Module-wide; emptied at the start of a rebuild and at the end of
// every run.
extern AddressMap<ea_t> LabelMap;
// node address -> "0x%X (%X)" with the address and the node index; filled only
// while DebugMode is set.
extern std::unordered_map<ea_t, std::string> NoteMap;

// Empties LabelMap (giving its memory back) and NoteMap.
void ClearRebuildMaps();

// Follows near and short jumps and one-byte no-operations from address and
// returns the first instruction that is none of them. Shows "SkipJump failed!"
// and returns BADADDR when the chain leads nowhere or comes back on itself.
ea_t SkipJump(ea_t address);
// The condition code of a conditional jump at address (0x70..0x7F for both the
// short and the near forms, 0xE3 for jecxz), 0 for any other instruction.
uint8_t GetJumpCondition(ea_t address);

// Walks the code from a, linking the first node from the node at b, into
// matrix and nodes. Returns the index of the first node this walk created, or
// of the known node where it joined the graph; -1 on failure or cancel.
int BuildGraph(ea_t a, ea_t b, EdgeMatrix& matrix, NodeTable& nodes);

}  // namespace dravlen
