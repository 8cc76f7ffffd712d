// What the verifier needs to know of x86 code: the length of an instruction
// and how it passes control on; and the bytes of either side of a patch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "host/kernel.h"
#include "verify/verifier.h"

namespace wb::verify {

enum class Flow : uint8_t {
  Plain,         // runs on to the next instruction
  Jump,          // jmp to a direct target
  CondJump,      // jcc, loop, jecxz to a direct target
  Call,          // call to a direct target
  Return,        // ret, retf, iret
  IndirectJump,  // jmp through a register or memory
  IndirectCall,  // call through a register or memory
  System,        // int n, int3, into, syscall, sysenter, ...
  Halt,          // hlt, ud0/ud1/ud2: no next instruction
  Invalid,       // the bytes make no instruction
};

struct Insn {
  uint8_t length = 0;  // 0 when Invalid
  Flow flow = Flow::Invalid;
  ea_t target = BADADDR;    // Jump, CondJump and Call
  uint32_t flags_read = 0;  // the EFLAGS bits it tests
};

Insn DecodeInsn(const uint8_t* bytes, size_t available, ea_t ea);

// Whether the next instruction can run after this one.
bool FallsThrough(Flow flow);

// The address space of one side: the database's current bytes, or the same
// with the before bytes of every patch put back.
class SideImage {
 public:
  SideImage(const std::vector<Patch>& patches, bool original);

  // Whether a segment of the database holds ea.
  static bool Mapped(ea_t ea);
  // size bytes from ea; bytes outside segments read 0xFF.
  void Read(ea_t ea, size_t size, uint8_t* out) const;
  // The instruction at ea on this side (remembered: the code does not change
  // while a verification runs).
  const Insn& InsnAt(ea_t ea) const;

 private:
  const std::vector<Patch>& patches_;
  bool original_;
  mutable std::unordered_map<ea_t, Insn> insns_;
};

}  // namespace wb::verify
