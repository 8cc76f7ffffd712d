/*
 * Runs one side of a comparison in a 32-bit x86 Unicorn engine. The constructor opens the engine,
 * hooks code, writes, unmapped accesses and interrupts, maps a stack and a scratch area filled
 * from a seed, and saves the clean register context. SetState undoes every logged write and loads
 * the registers; Run then starts emulation, and the hooks decide when to stop by storing the
 * outcome in end_. Image pages are mapped lazily, on first touch, by the unmapped hook. Every
 * write logs the bytes it overwrote, which is what UndoTo, Restore, WrittenAddresses and Freed
 * build on.
 */
#include "verify/emulator.h"

#include <algorithm>
#include <cstdio>

#include "dravhost/database.h"
#include "verify/limits.h"

namespace wb::verify {
namespace {

// Unicorn maps memory in whole pages, so image pages are mapped this size at a time, aligned down
// to a multiple of it.
constexpr uint32_t kPage = 0x1000;

// Advances the state by a fixed step and mixes it into 64 output bits; the same seed always gives
// the same sequence, so both sides fill their stack and scratch with identical bytes.
uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Whether [base, base + size) is clear of every segment.
bool Free(uint32_t base, uint32_t size) {
  // The overlap test is done in 64 bits because base + size can pass 2^32 (0xFFFF8000 + 0x10000),
  // which would wrap in 32 bits and miss an overlap.
  for (const dravhost::Segment& s : dravhost::Segments()) {
    if (uint64_t{base} < s.end && s.start < uint64_t{base} + size) return false;
  }
  return true;
}

// Eight uppercase hex digits of the low 32 bits, used in the unmapped-access fault messages.
std::string Hex8(uint64_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<uint32_t>(v));
  return buf;
}

// The order is a contract: SetState and Read pack and unpack Registers by index into this list,
// eip at 0 through eflags at 9. It is not const because the batch register calls take int*.
int kRegisterIds[] = {UC_X86_REG_EIP, UC_X86_REG_EAX,   UC_X86_REG_ECX, UC_X86_REG_EDX,
                      UC_X86_REG_EBX, UC_X86_REG_ESP,   UC_X86_REG_EBP, UC_X86_REG_ESI,
                      UC_X86_REG_EDI, UC_X86_REG_EFLAGS};
constexpr int kRegisterCount = sizeof kRegisterIds / sizeof kRegisterIds[0];

}  // namespace

uint32_t Layout::stack_top() const {
  return stack_base + kStackSize;
}

// Subtracting before comparing keeps the test correct even when stack_base + kStackSize reaches
// 2^32.
bool Layout::InStack(uint32_t address) const {
  return address >= stack_base && address - stack_base < kStackSize;
}

// Tries each candidate in order and takes the first that overlaps no segment. Stack and scratch
// are picked independently, so they may come from different positions in their lists. It fails if
// either list has no free base.
bool ChooseLayout(Layout* layout) {
  // Far from where loaders put programs (0x08048000, 0x00400000, 0x10000000).
  const uint32_t stacks[] = {0xBFF00000u, 0x7FF00000u, 0xE0000000u, 0x00020000u};
  const uint32_t scratches[] = {0x3A000000u, 0x6E000000u, 0xD0000000u, 0x00040000u};
  bool stack = false, scratch = false;
  for (uint32_t base : stacks) {
    if (Free(base, kStackSize)) {
      layout->stack_base = base;
      stack = true;
      break;
    }
  }
  for (uint32_t base : scratches) {
    if (Free(base, kScratchSize)) {
      layout->scratch_base = base;
      scratch = true;
      break;
    }
  }
  return stack && scratch;
}

// If the engine or any hook cannot be set up, uc_ is left null and ok() reports false; nothing
// else here checks for that.
Side::Side(const SideImage& image, const Layout& layout, uint64_t seed)
    : image_(image), layout_(layout) {
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) {
    uc_ = nullptr;
    return;
  }
  uc_hook hook;
  // Begin 1 with end 0 makes each hook cover every address. One handle variable serves all four
  // because no hook is ever removed on its own; they go with the engine.
  bool ok = uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnCode), this, 1, 0) ==
                UC_ERR_OK &&
            uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&OnWrite), this, 1,
                        0) == UC_ERR_OK &&
            uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&OnUnmapped),
                        this, 1, 0) == UC_ERR_OK &&
            uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt), this, 1,
                        0) == UC_ERR_OK;
  if (!ok) {
    uc_close(uc_);
    uc_ = nullptr;
    return;
  }
  // Both regions are mapped before clean_ is saved. The scratch area gets a seed derived from the
  // same one, so its bytes differ from the stack's but still match the other side's.
  MapRegion(layout_.stack_base, kStackSize, seed);
  MapRegion(layout_.scratch_base, kScratchSize, seed ^ 0x5C5C5C5C5C5C5C5Cull);
  uc_context_alloc(uc_, &clean_);
  uc_context_save(uc_, clean_);
}

Side::~Side() {
  if (clean_) uc_context_free(clean_);
  if (uc_) uc_close(uc_);
}

// Each generator draw fills 8 bytes, low byte first; the inner bound handles a size that is not a
// multiple of 8.
void Side::MapRegion(uint32_t base, uint32_t size, uint64_t seed) {
  uc_mem_map(uc_, base, size, UC_PROT_READ | UC_PROT_WRITE);
  std::vector<uint8_t> bytes(size);
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = SplitMix(&state);
    for (size_t b = 0; b < 8 && i + b < size; ++b)
      bytes[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  uc_mem_write(uc_, base, bytes.data(), size);
}

// Returns true only when this call mapped a new page. It returns false for a page already mapped,
// an address outside every segment, or a failed map, and OnUnmapped reads false as nothing to
// retry. Example: address 0x08049123 maps page 0x08049000.
bool Side::MapImagePage(uint32_t address) {
  const uint32_t page = address & ~(kPage - 1);
  if (std::binary_search(mapped_pages_.begin(), mapped_pages_.end(), page)) return false;
  if (!SideImage::Mapped(address)) return false;
  if (uc_mem_map(uc_, page, kPage, UC_PROT_ALL) != UC_ERR_OK) return false;
  uint8_t bytes[kPage];
  // The page comes from this side's image, so a patched side sees its patched bytes.
  image_.Read(page, kPage, bytes);
  uc_mem_write(uc_, page, bytes, kPage);
  // Inserting at upper_bound keeps mapped_pages_ sorted for the binary_search above.
  mapped_pages_.insert(std::upper_bound(mapped_pages_.begin(), mapped_pages_.end(), page), page);
  return true;
}

// Walks the log from the newest write down to the first one to undo, writing back the saved old
// bytes. Where two writes hit one byte, the oldest value therefore lands last. It then trims both
// logs at that write. Example: with 5 writes, UndoTo(3) restores writes 4 then 3 and keeps 0 to 2.
void Side::UndoTo(size_t writes) {
  for (size_t i = writes_.size(); i-- > writes;) {
    const Write& w = writes_[i];
    uc_mem_write(uc_, w.address, old_bytes_.data() + w.old, w.size);
  }
  // Skipped when nothing is undone, which keeps writes_[writes] in range.
  if (writes < writes_.size()) {
    old_bytes_.resize(writes_[writes].old);
    writes_.resize(writes);
  }
}

void Side::SetState(const Registers& r) {
  // Memory goes back before the context restore, using the old bytes logged since the last
  // SetState.
  UndoTo(0);
  old_bytes_.clear();
  // The registers that are not compared (segments, x87, SSE) start equal on
  // both sides too, whatever the state before left in them.
  uc_context_restore(uc_, clean_);
  uint32_t values[kRegisterCount] = {r.eip, r.eax, r.ecx, r.edx, r.ebx,
                                     r.esp, r.ebp, r.esi, r.edi, r.eflags};
  void* pointers[kRegisterCount];
  for (int i = 0; i < kRegisterCount; ++i) pointers[i] = &values[i];
  uc_reg_write_batch(uc_, kRegisterIds, pointers, kRegisterCount);
  // The first mark pairs zero writes with the starting esp. A byte never written is therefore
  // freed if it lies below the esp at any boundary since the start.
  stack_marks_.clear();
  stack_marks_.push_back({0, r.esp});
}

Registers Side::Read() const {
  uint32_t values[kRegisterCount] = {};
  void* pointers[kRegisterCount];
  for (int i = 0; i < kRegisterCount; ++i) pointers[i] = &values[i];
  uc_reg_read_batch(uc_, kRegisterIds, pointers, kRegisterCount);
  Registers r;
  r.eip = values[0];
  r.eax = values[1];
  r.ecx = values[2];
  r.edx = values[3];
  r.ebx = values[4];
  r.esp = values[5];
  r.ebp = values[6];
  r.esi = values[7];
  r.edi = values[8];
  r.eflags = values[9];
  return r;
}

// around_ is copied because OnCode reads it for the whole run.
End Side::RunToLeave(const Neighbourhood& around, int max_steps) {
  around_ = around;
  return Run(Mode::Leave, max_steps);
}

End Side::RunTo(ea_t target, int max_steps) {
  target_ = target;
  return Run(Mode::Reach, max_steps);
}

// Count mode with a cap of one lets the first instruction run and stops at the second, so
// End::Stepped names the next instruction.
End Side::Step() {
  return Run(Mode::Count, 1);
}

// Resets the per-run state the hooks read, then emulates from the current eip with no count or
// timeout; only a hook stop or an engine error ends the run.
End Side::Run(Mode mode, int max_steps) {
  mode_ = mode;
  max_steps_ = max_steps;
  steps_ = 0;
  hops_ = 0;
  entered_ = false;
  stopped_ = false;
  end_ = End{};
  uint32_t eip = 0;
  uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
  current_ = eip;
  // "until" is never reached: an address of 2^32 does not exist here.
  const uc_err err = uc_emu_start(uc_, eip, uint64_t{1} << 32, 0, 0);
  // No hook recorded an end, so the engine returned on its own. An error becomes a fault at the
  // last instruction seen; a clean return becomes a fault at eip.
  if (!stopped_) {
    uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
    if (err == UC_ERR_INSN_INVALID) {
      end_ = {End::Fault, current_, "invalid instruction"};
    } else if (err != UC_ERR_OK) {
      end_ = {End::Fault, current_, uc_strerror(err)};
    } else {
      end_ = {End::Fault, eip, "stopped"};
    }
  }
  if (end_.kind == End::Left) {
    // A jump to an unmapped address leaves there: eip says so on both sides.
    uint32_t at = end_.at;
    uc_reg_write(uc_, UC_X86_REG_EIP, &at);
  }
  return end_;
}

// Runs before each instruction. It records current_ and a stack mark pairing esp with the current
// write count, for Freed, then decides by mode whether to stop before this instruction. steps_
// counts only the instructions let through.
void Side::OnCode(uc_engine* uc, uint64_t address, uint32_t, void* self_pointer) {
  Side& self = *static_cast<Side*>(self_pointer);
  // Once a stop is recorded, callbacks that still arrive before the engine halts change nothing.
  if (self.stopped_) return;
  const ea_t ea = static_cast<ea_t>(address);
  self.current_ = ea;
  uint32_t esp = 0;
  uc_reg_read(uc, UC_X86_REG_ESP, &esp);
  self.stack_marks_.push_back({self.writes_.size(), esp});
  auto stop = [&](End::Kind kind, std::string why = {}) {
    self.end_ = {kind, ea, std::move(why)};
    self.stopped_ = true;
    uc_emu_stop(uc);
  };
  switch (self.mode_) {
    case Mode::Count:
      if (self.steps_ == self.max_steps_) return stop(End::Stepped);
      break;
    case Mode::Reach:
      if (ea == self.target_) return stop(End::Reached);
      if (self.steps_ == self.max_steps_) return stop(End::StepCap);
      break;
    case Mode::Leave: {
      if (self.steps_ == self.max_steps_) return stop(End::StepCap);
      const Neighbourhood& n = self.around_;
      // Inside means a changed byte of the patch, or the straight code from start to the patch
      // until the patch is entered; after that, coming back into [start, first) counts as outside.
      const bool inside = n.InPatch(ea) || (!self.entered_ && ea >= n.start && ea < n.first);
      const Insn& insn = self.image_.InsnAt(ea);
      if (n.InPatch(ea)) self.entered_ = true;
      if (inside) {
        // System and halting instructions inside end the run before they execute.
        if (insn.flow == Flow::System) return stop(End::System);
        if (insn.flow == Flow::Halt) return stop(End::Fault, "stopping instruction");
        break;
      }
      // Outside: a jump chain goes on to the end of the chain.
      if (insn.flow == Flow::Jump && self.hops_ < kMaxJumpHops) {
        ++self.hops_;
        break;
      }
      // Any other instruction outside, a conditional jump or a call included, ends the run here.
      return stop(End::Left);
    }
  }
  ++self.steps_;
}

// Runs before each memory write. It copies the bytes about to be overwritten to the end of
// old_bytes_ and logs a Write pointing at them.
void Side::OnWrite(uc_engine* uc, uc_mem_type, uint64_t address, int size, int64_t,
                   void* self_pointer) {
  Side& self = *static_cast<Side*>(self_pointer);
  if (size <= 0) return;
  const uint32_t at = static_cast<uint32_t>(address);
  const size_t old = self.old_bytes_.size();
  self.old_bytes_.resize(old + static_cast<size_t>(size));
  if (uc_mem_read(uc, at, self.old_bytes_.data() + old, static_cast<size_t>(size)) != UC_ERR_OK) {
    // A page not mapped yet: map it now, so that its old bytes are known.
    self.MapImagePage(at);
    // The last byte may lie on the next page: a 4-byte write at 0x08049FFE touches 0x08049000 and
    // 0x0804A000.
    self.MapImagePage(at + static_cast<uint32_t>(size) - 1);
    if (uc_mem_read(uc, at, self.old_bytes_.data() + old, static_cast<size_t>(size)) != UC_ERR_OK) {
      self.old_bytes_.resize(old);  // the write faults
      return;
    }
  }
  self.writes_.push_back({at, static_cast<uint32_t>(size), old});
}

// Returning true has the engine retry the access on the newly mapped page. An access that crosses
// a page boundary may need its second page as well.
bool Side::OnUnmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                      void* self_pointer) {
  Side& self = *static_cast<Side*>(self_pointer);
  const uint32_t at = static_cast<uint32_t>(address);
  bool mapped = self.MapImagePage(at);
  if (size > 1) mapped |= self.MapImagePage(at + static_cast<uint32_t>(size) - 1);
  if (mapped) return true;
  // In Leave mode, fetching from an unmapped address counts as leaving at that address. Any other
  // unmapped access is a fault at the current instruction, named by its kind and address.
  if (type == UC_MEM_FETCH_UNMAPPED && self.mode_ == Mode::Leave) {
    self.end_ = {End::Left, at, ""};
  } else {
    const char* what = type == UC_MEM_READ_UNMAPPED    ? "read of unmapped "
                       : type == UC_MEM_WRITE_UNMAPPED ? "write to unmapped "
                                                       : "jump to unmapped ";
    self.end_ = {End::Fault, self.current_, what + Hex8(at)};
  }
  self.stopped_ = true;
  return false;
}

// Any interrupt or exception that reaches the engine becomes a fault at the current instruction,
// named by its number.
void Side::OnInterrupt(uc_engine* uc, uint32_t number, void* self_pointer) {
  Side& self = *static_cast<Side*>(self_pointer);
  self.end_ = {End::Fault, self.current_, "exception " + std::to_string(number)};
  self.stopped_ = true;
  uc_emu_stop(uc);
}

// A mark's context is allocated once and overwritten by later saves until Free releases it.
void Side::Save(Mark* mark) {
  if (!mark->context) uc_context_alloc(uc_, &mark->context);
  uc_context_save(uc_, mark->context);
  mark->writes = writes_.size();
  mark->stack_marks = stack_marks_.size();
}

// Undoes the writes logged after the mark and drops the later stack marks, so Freed forgets what
// happened after it.
void Side::Restore(const Mark& mark) {
  UndoTo(mark.writes);
  uc_context_restore(uc_, mark.context);
  stack_marks_.resize(mark.stack_marks);
}

void Side::Free(Mark* mark) {
  if (mark->context) uc_context_free(mark->context);
  mark->context = nullptr;
}

// Pushes every byte of every logged write in log order; a byte written twice appears twice.
void Side::WrittenAddresses(std::vector<uint32_t>* out) const {
  for (const Write& w : writes_) {
    for (uint32_t i = 0; i < w.size; ++i) out->push_back(w.address + i);
  }
}

// Finds the newest write that covers the address, then checks whether esp, now or at any
// instruction boundary after that write, lay above it. Example: a push writes 0xBFF0FFFC as write
// 7; after a pop, the next boundary's esp of 0xBFF10000 exceeds it, so the byte is freed.
bool Side::Freed(uint32_t address) const {
  // The writes since SetState, the last first: the one that set the byte.
  size_t after = 0;  // the stack pointers that count came after this many writes
  for (size_t i = writes_.size(); i-- > 0;) {
    const Write& w = writes_[i];
    // With unsigned subtraction, an address below w.address wraps to a large value, so one test
    // covers both ends.
    if (address - w.address < w.size) {
      after = i + 1;
      break;
    }
  }
  uint32_t esp = 0;
  uc_reg_read(uc_, UC_X86_REG_ESP, &esp);
  if (address < esp) return true;
  // Marks are in time order, so walking from the newest stops at the first one taken before the
  // write.
  for (auto it = stack_marks_.rbegin(); it != stack_marks_.rend() && it->writes >= after; ++it) {
    if (address < it->esp) return true;
  }
  return false;
}

uint8_t Side::ByteAt(uint32_t address) const {
  uint8_t value = 0xFF;
  // A page not mapped yet, never touched on this side, reads from the side image instead.
  if (uc_mem_read(uc_, address, &value, 1) != UC_ERR_OK) image_.Read(address, 1, &value);
  return value;
}

}  // namespace wb::verify
