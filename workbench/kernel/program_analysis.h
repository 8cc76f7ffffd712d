// The initial analysis of a loaded program, private to libdravhost: the shapes
// of compiled code it recognises and the switch-table reader.
#pragma once

#include <Zydis/Zydis.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "host/kernel.h"
#include "kernel_state.h"

namespace dravhost::detail {

// Bytes of alignment padding the compilers put between functions and before
// loop heads: nop in all its lengths, lea esi,[esi+0] and its relatives,
// mov esi,esi, int3 and zero fill. The length of the padding instruction at p, or 0.
size_t PaddingLength(const uint8_t* p, size_t available);

// Whether the bytes at p open a function the way compilers do: push ebp; mov
// ebp,esp (both encodings, with or without mov edi,edi before it), endbr32,
// pushes of the registers a callee saves followed by a frame set-up, or a
// stack allocation.
bool LooksLikePrologue(const uint8_t* p, size_t available);

// Whether a compiler emits the instruction in user code. Privileged and I/O
// instructions, far transfers, segment register loads and the BCD and other
// legacy instructions mark bytes that are data, not code.
bool CompilersEmit(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands);

// A jump table found behind an indirect jump.
struct SwitchTable {
  ea_t table = BADADDR;        // first entry
  uint32_t count = 0;          // entries
  ea_t base = 0;               // added to each entry (the GOT for PIC tables)
  ea_t index_table = BADADDR;  // byte table that picks the entry (MSVC), or none
  uint32_t index_count = 0;
};

// The table behind the jump at jump_ea (already an instruction with its
// predecessors made), or nothing. got is the value PIC code keeps in its base
// register, when known.
std::optional<SwitchTable> FindSwitchTable(ea_t jump_ea, std::optional<ea_t> got);

// The GOT address that the instruction at ea sets up, when it is the add of
// call __x86.get_pc_thunk.reg; add reg, imm32. Adds the thunk to thunks.
std::optional<ea_t> GotSetUp(ea_t ea, std::set<ea_t>* thunks);

// Makes a data item of size bytes at ea with extra flag bits on its head;
// false (nothing made) unless every byte is unexplored and has a value.
bool CreateData(ea_t ea, size_t size, flags_t extra = 0);

}  // namespace dravhost::detail
