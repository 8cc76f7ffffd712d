// One side of a comparison: a Unicorn engine (x86, 32-bit) that runs the code
// of one SideImage from a given state and remembers what it wrote, so that
// the memory can be compared with the other side and put back afterwards.
//
// Memory: the image's pages are mapped when first touched, from the side's
// bytes; a stack and a scratch area with random contents (the same on both
// sides for one seed) lie where no segment is. Any other address is
// unmapped: touching it is a fault.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "verify/code.h"

namespace wb::verify {

// Where the stack and the scratch area lie, chosen away from every segment.
struct Layout {
  uint32_t stack_base = 0;  // [stack_base, stack_base + kStackSize)
  uint32_t scratch_base = 0;
  uint32_t stack_top() const;
  bool InStack(uint32_t address) const;
};
// False when the address space leaves no room for them.
bool ChooseLayout(Layout* layout);

struct Registers {
  uint32_t eip = 0, eax = 0, ecx = 0, edx = 0, ebx = 0, esp = 0, ebp = 0, esi = 0, edi = 0;
  uint32_t eflags = 0;
};

// How a run ended. The instruction at `at` has not run (for a fault: it is
// the instruction that faulted).
struct End {
  enum Kind { Left, Reached, Stepped, StepCap, System, Fault } kind = Left;
  ea_t at = 0;
  std::string fault;  // Fault: "read of unmapped 00000000", "invalid instruction", ...
  bool operator==(const End& other) const = default;
};

// The neighbourhood of a patch for a run that starts at `start`: the changed
// bytes of the patches in [first, last), and [start, first), the straight
// code before them.
struct Neighbourhood {
  ea_t start = 0;
  ea_t first = 0;
  ea_t last = 0;
  std::vector<std::pair<ea_t, ea_t>> changed;  // ascending [begin, end) runs
  bool InPatch(ea_t ea) const {
    if (ea < first || ea >= last) return false;
    for (const auto& [begin, end] : changed) {
      if (ea >= begin && ea < end) return true;
    }
    return false;
  }
};

class Side {
 public:
  Side(const SideImage& image, const Layout& layout, uint64_t seed);
  ~Side();
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  bool ok() const { return uc_ != nullptr; }

  // Puts the memory back as it was before the last SetState and sets the
  // registers (eip included).
  void SetState(const Registers& registers);
  Registers Read() const;

  // Runs until the side leaves the neighbourhood: stops before the first
  // instruction outside the patch once it has run one inside it (or outside
  // [start, last) before that), following unconditional direct jumps there.
  End RunToLeave(const Neighbourhood& around, int max_steps);
  // Runs until eip is target (End::Reached) or max_steps instructions ran.
  End RunTo(ea_t target, int max_steps);
  // Runs one instruction (End::Stepped).
  End Step();

  // A point to come back to with Restore: registers and memory.
  struct Mark {
    uc_context* context = nullptr;
    size_t writes = 0;
    size_t stack_marks = 0;
  };
  void Save(Mark* mark);
  void Restore(const Mark& mark);
  void Free(Mark* mark);

  // The bytes written since SetState, each address once (a write may be
  // reported more than once).
  void WrittenAddresses(std::vector<uint32_t>* out) const;
  // The byte at address as this side sees it now.
  uint8_t ByteAt(uint32_t address) const;
  // Whether the byte at address has lain below the stack pointer since this
  // side last wrote it (since SetState, when it never did): freed stack,
  // whose contents no program may rely on (a signal handler may overwrite
  // it at any time), even once a later push or sub esp takes it again.
  bool Freed(uint32_t address) const;

 private:
  enum class Mode { Leave, Reach, Count };
  struct Write {
    uint32_t address;
    uint32_t size;
    size_t old;  // offset of the old bytes in old_bytes_
  };

  End Run(Mode mode, int max_steps);
  void UndoTo(size_t writes);
  bool MapImagePage(uint32_t address);
  void MapRegion(uint32_t base, uint32_t size, uint64_t seed);

  static void OnCode(uc_engine* uc, uint64_t address, uint32_t size, void* self);
  static void OnWrite(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                      void* self);
  static bool OnUnmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                         void* self);
  static void OnInterrupt(uc_engine* uc, uint32_t number, void* self);

  const SideImage& image_;
  Layout layout_;
  uc_engine* uc_ = nullptr;
  uc_context* clean_ = nullptr;  // the registers as the engine opened
  std::vector<Write> writes_;
  std::vector<uint8_t> old_bytes_;
  std::vector<uint32_t> mapped_pages_;  // sorted image pages mapped so far
  // The stack pointer at each instruction boundary since SetState, with the
  // number of writes made before it.
  struct StackMark {
    size_t writes;
    uint32_t esp;
  };
  std::vector<StackMark> stack_marks_;

  // The current run.
  Mode mode_ = Mode::Leave;
  Neighbourhood around_;
  ea_t target_ = 0;
  int steps_ = 0;
  int max_steps_ = 0;
  int hops_ = 0;
  bool entered_ = false;
  ea_t current_ = 0;  // the instruction that runs now
  bool stopped_ = false;
  End end_;
};

}  // namespace wb::verify
