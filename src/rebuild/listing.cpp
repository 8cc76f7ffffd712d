// The listing writer.
//
// After the walk, the nodes are put in a depth-first order: each node is put
// at the front of the order when its visit finishes, so node 0 comes first and
// a node comes before the nodes it reaches; the successors of a node are
// visited lowest index first, which puts the lowest furthest back. The last
// block of the listing gets no jump line, so the order is then adjusted until
// its last node ends the flow: a last node that flows on is moved just before
// its plain successor, or dropped when that successor is not in the order.
// Each node is then written as a block: labels when it is not simply entered
// from the block above, its instruction, its conditional jumps rebuilt from the
// edge codes, and a jump to its plain successor when that is not the next
// block.
//
// Worked example (the walk of graph.cpp's example): edges 0->1 (74), 0->3,
// 1->2, 3->2. The visit of 0 goes to 1 first, which reaches 2: 2 finishes
// first, then 1, then 3 (its successor 2 is done), then 0, giving the order
// 0 3 1 2. Node 2 is a return, so the order stays. Blocks: 0 with labels (the
// first block has none above it reaching it), "jz loc_401009" and no jump
// line (3 follows); 3 without labels (0 reaches it plainly, its only
// predecessor) and "jmp loc_40100A" (1 follows, not 2); 1 with labels; 2 with
// labels (two predecessors), the first from the skipped jump at 401005.
#include "rebuild/listing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "output/limits.h"
#include "output/messages.h"
#include "output/options.h"

namespace dravlen {

CStack::Iterator& CStack::Iterator::operator++() {
  node_ = stack_->next_[node_];
  return *this;
}

void CStack::Reserve(uint32_t node) {
  if (node < linked_.size()) return;
  prev_.resize(node + 1, kNone);
  next_.resize(node + 1, kNone);
  linked_.resize(node + 1, 0);
}

void CStack::PushFront(uint32_t node) {
  Reserve(node);
  prev_[node] = kNone;
  next_[node] = head_;
  if (head_ != kNone) prev_[head_] = node;
  head_ = node;
  if (tail_ == kNone) tail_ = node;
  linked_[node] = 1;
  ++size_;
}

void CStack::Unlink(uint32_t node) {
  uint32_t before = prev_[node], after = next_[node];
  if (before != kNone)
    next_[before] = after;
  else
    head_ = after;
  if (after != kNone)
    prev_[after] = before;
  else
    tail_ = before;
  linked_[node] = 0;
  --size_;
}

void CStack::PopFront() {
  Unlink(head_);
}
void CStack::PopBack() {
  Unlink(tail_);
}

void CStack::InsertBefore(uint32_t before, uint32_t node) {
  Reserve(node);
  uint32_t earlier = prev_[before];
  prev_[node] = earlier;
  next_[node] = before;
  prev_[before] = node;
  if (earlier != kNone)
    next_[earlier] = node;
  else
    head_ = node;
  linked_[node] = 1;
  ++size_;
}

const char* ConditionMnemonic(uint8_t code) {
  static const char* const kShortForms[16] = {
      "jo     ", "jno    ", "jb     ", "jnb    ", "jz     ", "jnz    ", "jbe    ", "ja     ",
      "js     ", "jns    ", "jp     ", "jnp    ", "jl     ", "jge    ", "jle    ", "jg     ",
  };
  if (code >= 0x70 && code <= 0x7F) return kShortForms[code - 0x70];
  if (code == 0xE3) return "jecxz  ";
  return "";
}

namespace {

// The depth-first visit from node i: marks it, visits its unmarked successors
// in increasing index order, then puts i at the front of order.
void VisitNode(uint32_t i, std::vector<uint8_t>& flags, const EdgeMatrix& matrix, CStack& order) {
  // The recursive visit, with its frames on the heap: a node and how far
  // along its row of edges the visit has come.
  struct Frame {
    uint32_t node;
    size_t next;
  };
  std::vector<Frame> frames{{i, 0}};
  flags[i] = 1;
  while (!frames.empty()) {
    Frame& f = frames.back();
    const auto& row = matrix.Row(f.node);
    bool descended = false;
    while (f.next < row.size()) {
      uint32_t j = row[f.next++].first;
      if (flags[j] == 0) {
        flags[j] = 1;
        frames.push_back(Frame{j, 0});
        descended = true;
        break;
      }
    }
    if (!descended) {
      order.PushFront(f.node);
      frames.pop_back();
    }
  }
}

constexpr size_t kNoteColumn = 48;      // instruction texts are padded to this for notes
constexpr size_t kFlushSize = 1 << 16;  // pending output written to the file at once

// The output file, open and held exclusively for one rebuild. Text is kept
// in memory up to kFlushSize and then written; a failed write cuts the file
// back to its size at the start, so a failed rebuild leaves it as it was.
class ListingFile {
 public:
  // Leaving without a successful Finish (a failed write, or a failure thrown
  // through the rebuild) takes back whatever this rebuild appended.
  ~ListingFile() {
    if (fd_ < 0) return;
    if (!finished_) Undo();
    ::close(fd_);  // also drops the lock
  }

  bool Open(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    fd_ = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    // A file that another process holds locked counts as one that cannot be
    // opened: it is writing its own listing there.
    struct stat info;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd_, &info) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    start_size_ = info.st_size;
    return true;
  }

  void Write(const char* text, size_t length) {
    pending_.append(text, length);
    if (pending_.size() >= kFlushSize) Flush();
  }
  void Write(std::string_view text) { Write(text.data(), text.size()); }
  void WriteRepeated(char c, size_t count) {
    pending_.append(count, c);
    if (pending_.size() >= kFlushSize) Flush();
  }
  void Write(const char* text) { Write(text, std::strlen(text)); }

  // Writes what is pending; false when any write of this rebuild failed.
  bool Finish() {
    Flush();
    finished_ = !failed_;
    return finished_;
  }

 private:
  void Flush() {
    const char* p = pending_.data();
    size_t left = pending_.size();
    while (left > 0 && !failed_) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        break;
      }
      written_ = true;
      p += n;
      left -= static_cast<size_t>(n);
    }
    pending_.clear();
  }

  void Undo() {
    if (written_ && ::ftruncate(fd_, start_size_) != 0) {
      // Nothing more can be done: the file keeps the part that was written.
    }
  }

  int fd_ = -1;
  off_t start_size_ = 0;
  bool failed_ = false;
  bool finished_ = false;
  bool written_ = false;  // something reached the file
  std::string pending_;
};

// "loc_%X" with address, then a line feed: the end of a jump line.
void WriteJumpTarget(ListingFile& file, ea_t address) {
  char text[4 + 8 + 1] = {'l', 'o', 'c', '_'};
  size_t end = 4 + WriteHex(address, text + 4);
  text[end++] = '\n';
  file.Write(text, end);
}

void WriteGraphSection(ListingFile& file, const EdgeMatrix& matrix) {
  uint32_t count = matrix.count();
  file.Write("; Builded graph\n");
  // One row: "; ", then "%02X " per cell, then the line feed. Rows are mostly
  // zero, so a row of zeros is patched at the nonzero cells and restored.
  std::string line = "; ";
  line.reserve(2 + 3 * size_t{count} + 1);
  for (uint32_t c = 0; c < count; ++c) line += "00 ";
  line += '\n';
  static const char kDigits[] = "0123456789ABCDEF";
  for (uint32_t r = 0; r < count; ++r) {
    const auto& row = matrix.Row(r);
    for (const auto& [column, value] : row) {
      line[2 + 3 * size_t{column}] = kDigits[value >> 4];
      line[3 + 3 * size_t{column}] = kDigits[value & 15];
    }
    file.Write(line);
    for (const auto& cell : row) {
      line[2 + 3 * size_t{cell.first}] = '0';
      line[3 + 3 * size_t{cell.first}] = '0';
    }
  }
}

void WriteOrderSection(ListingFile& file, const CStack& order) {
  file.Write("; Output order:\n");
  std::string line = "; ";
  char entry[16];
  for (uint32_t node : order) {
    qsnprintf(entry, sizeof entry, "%X ", node);
    line += entry;
  }
  line += '\n';
  file.Write(line);
}

// One turn of the reordering: a last node that flows on is moved just before
// its plain successor, or dropped when that successor is not in the order.
// False when the step has ended (the order is empty or its last node ends the
// flow); moved tells whether the turn moved a node.
bool ReorderTurn(CStack& order, const EdgeMatrix& matrix, const NodeTable& nodes, bool& moved) {
  moved = false;
  if (order.Empty()) return false;
  uint32_t x = order.Back();
  if (get_first_cref_from(nodes.Address(x)) == BADADDR) return false;
  order.PopBack();
  uint32_t s = matrix.count();
  for (const auto& [column, value] : matrix.Row(x)) {
    if (value == kPlainEdge) {
      s = column;
      break;
    }
  }
  if (order.Contains(s)) {
    order.InsertBefore(s, x);
    moved = true;
  }
  return true;
}

bool SameOrder(const CStack& a, const CStack& b) {
  if (a.Size() != b.Size() || a.Back() != b.Back()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

// Moves a last node that flows on before its plain successor, or drops it,
// until the last node ends the flow. The nodes at the end of the order can
// lead into one another in a loop that never ends; the step then stops after
// as many moves as the order had entries, leaving the order as it stands.
// A node can be moved more than once on the way to an end, though, so when
// those moves are spent the rest of the step is tried on a copy: taken when
// it ends, dropped when it comes back to an order it has had before (it would
// go round for ever; Brent's cycle finding, with a copy kept at every power
// of two turns).
void Reorder(CStack& order, const EdgeMatrix& matrix, const NodeTable& nodes) {
  size_t moves_left = order.Size();
  bool moved = false;
  while (moves_left > 0) {
    if (!ReorderTurn(order, matrix, nodes, moved)) return;
    if (moved) --moves_left;
  }
  CStack trial = order;
  CStack mark = trial;
  size_t steps = 0, power = 1;
  while (ReorderTurn(trial, matrix, nodes, moved)) {
    if (SameOrder(trial, mark)) return;
    if (++steps == power) {
      mark = trial;
      power *= 2;
      steps = 0;
    }
  }
  order = std::move(trial);
}

void WriteInstructionLine(ListingFile& file, ea_t address) {
  char text[kListingLineSize];
  text[0] = '\0';
  generate_disasm_line(address, text, sizeof text, 0);
  text[sizeof text - 1] = '\0';
  tag_remove(text, text, sizeof text);
  const size_t length = std::strlen(text);
  file.Write("\t", 1);
  file.Write(text, length);
  if (auto note = NoteMap.find(address); note != NoteMap.end()) {
    if (length < kNoteColumn) file.WriteRepeated(' ', kNoteColumn - length);
    file.Write("\t;", 2);
    file.Write(note->second);
  }
  file.Write("\n", 1);
}

void WriteBlocks(ListingFile& file, CStack& order, const EdgeMatrix& matrix,
                 const NodeTable& nodes) {
  // A block without labels must be entered only by falling through from the
  // block above it. The first block has nothing above it: when it is node 0
  // it gets labels anyway (no node has an edge to itself), and when the
  // reordering has moved node 0 further down, node 0's jump line names the
  // first block, which therefore needs its labels too.
  bool first = true;
  uint32_t above = 0;  // the node of the block before
  while (!order.Empty()) {
    uint32_t x = order.Front();
    order.PopFront();
    ea_t address = nodes.Address(x);

    if (first || matrix.Get(above, x) != kPlainEdge || matrix.CountPredecessors(x) > 1) {
      if (const ea_t* step = LabelMap.Find(address)) file.Write(LabelText(*step).view());
      file.Write(LabelText(address).view());
    }
    WriteInstructionLine(file, address);

    const std::span<const EdgeMatrix::Cell> row = matrix.Row(x);
    for (const auto& [column, value] : row) {
      if (column == x || value <= kPlainEdge) continue;
      file.Write("\t", 1);
      file.Write(ConditionMnemonic(value));
      WriteJumpTarget(file, nodes.Address(column));
    }
    if (!order.Empty() && matrix.Get(x, order.Front()) != kPlainEdge) {
      for (const auto& [column, value] : row) {
        if (value != kPlainEdge) continue;
        file.Write("\tjmp     ");
        WriteJumpTarget(file, nodes.Address(column));
        break;
      }
    }
    above = x;
    first = false;
  }
}

}  // namespace

bool RebuildCode(ea_t start, const char* fileName) {
  NodeTable nodes;
  EdgeMatrix matrix;
  CStack order;
  ClearRebuildMaps();

  ListingFile file;
  if (!file.Open(fileName)) return false;
  if (BuildGraph(start, start, matrix, nodes) == -1) return false;
  if (IsCancelled()) {
    HideWaitBox();
    return false;
  }

  bool debug = SwitchSet(DebugMode);
  if (debug) WriteGraphSection(file, matrix);
  {
    std::vector<uint8_t> flags(matrix.count(), 0);
    for (uint32_t i = 0; i < matrix.count(); ++i) {
      if (flags[i] != 1) VisitNode(i, flags, matrix, order);
    }
  }
  if (debug) WriteOrderSection(file, order);
  Reorder(order, matrix, nodes);
  WriteBlocks(file, order, matrix, nodes);
  return file.Finish();
}

}  // namespace dravlen
