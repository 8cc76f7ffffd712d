// Jump tables behind indirect jumps.
//
// A compiled switch checks the index against the highest case, then jumps
// through a table of addresses. The forms the compilers write:
//
//   gcc, MSVC          cmp eax, 7 / ja default / jmp [eax*4+table]
//   MSVC, few cases    cmp eax, 20 / ja default / movzx eax, byte [eax+index]
//                      / jmp [eax*4+table]          (table has max(index)+1)
//   gcc PIC            cmp eax, 7 / ja default / mov edx, [ebx+eax*4+disp]
//                      / add edx, ebx / jmp edx     (entries are GOT-relative)
//
// The bound comes from the cmp before the ja (or jae) that falls through to
// the jump, or before a jbe (or jb) that jumps to the block of the jump:
// cmp eax, 7 / ja gives 8 entries, cmp eax, 8 / jae gives 8 too. Without a
// bound nothing is read: a guessed length would turn whatever follows the
// table into code.
#include <algorithm>

#include "dravhost/database.h"
#include "program_analysis.h"

namespace dravhost::detail {
namespace {

// More cases than any real switch has; a bound above it is not one.
constexpr uint32_t kMaxSwitchCases = 4096;
// Instructions looked at between the bound check and the jump.
constexpr int kMaxBoundDistance = 8;

struct Decoded {
  ea_t ea = BADADDR;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
};

bool DecodeAt(ea_t ea, Decoded* out) {
  out->ea = ea;
  return DecodeFull(ea, &out->insn, out->operands);
}

// The instruction whose ordinary flow reaches ea, or BADADDR.
ea_t FlowPredecessor(ea_t ea) {
  if (ea == 0) return BADADDR;
  ea_t prev = ItemHead(ea - 1);
  if (prev == BADADDR) return BADADDR;
  const Segment* seg = FindSegment(prev);
  if (!seg || ClassAt(*seg, prev) != FF_CODE) return BADADDR;
  const XrefEntry* flow = Xrefs().code_from.Find(prev, ea);
  return flow && flow->kind == XrefKind::Flow ? prev : BADADDR;
}

bool SameRegister(ZydisRegister a, ZydisRegister b) {
  return ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, a) ==
         ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, b);
}

// The number of table entries a bound check allows: cmp X, n before the
// conditional jump at jcc_ea. exclusive is true for jae/jb (n entries), false
// for ja/jbe (n + 1).
std::optional<uint32_t> BoundBefore(ea_t jcc_ea, bool exclusive) {
  ea_t cmp_ea = FlowPredecessor(jcc_ea);
  if (cmp_ea == BADADDR) return std::nullopt;
  Decoded cmp;
  if (!DecodeAt(cmp_ea, &cmp) || cmp.insn.mnemonic != ZYDIS_MNEMONIC_CMP ||
      cmp.operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE) {
    return std::nullopt;
  }
  uint64_t n = cmp.operands[1].imm.value.u & 0xFFFFFFFFu;
  if (cmp.operands[0].size == 8) n &= 0xFF;
  if (cmp.operands[0].size == 16) n &= 0xFFFF;
  uint64_t count = exclusive ? n : n + 1;
  if (count == 0 || count > kMaxSwitchCases) return std::nullopt;
  return static_cast<uint32_t>(count);
}

// The bound of the switch whose jump is reached by the straight line chain
// (nearest first).
std::optional<uint32_t> FindBound(const std::vector<ea_t>& chain) {
  for (ea_t ea : chain) {
    Decoded d;
    if (!DecodeAt(ea, &d)) return std::nullopt;
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_JNBE) return BoundBefore(ea, false);
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_JNB) return BoundBefore(ea, true);
    if (d.insn.meta.category == ZYDIS_CATEGORY_COND_BR) return std::nullopt;
  }
  // A jbe or jb elsewhere that jumps to the start of the chain.
  ea_t first = chain.empty() ? BADADDR : chain.back();
  if (first == BADADDR) return std::nullopt;
  for (const XrefEntry& e : Xrefs().code_to.Of(first)) {
    if (e.kind != XrefKind::JumpCond) continue;
    Decoded d;
    if (!DecodeAt(e.other, &d)) continue;
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_JBE) return BoundBefore(d.ea, false);
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_JB) return BoundBefore(d.ea, true);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ea_t> GotSetUp(ea_t ea, std::set<ea_t>* thunks) {
  Decoded add;
  if (!DecodeAt(ea, &add) || add.insn.mnemonic != ZYDIS_MNEMONIC_ADD ||
      add.operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
      add.operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE) {
    return std::nullopt;
  }
  ea_t call_ea = FlowPredecessor(ea);
  Decoded call;
  if (call_ea == BADADDR || !DecodeAt(call_ea, &call) ||
      call.insn.mnemonic != ZYDIS_MNEMONIC_CALL ||
      call.operands[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE) {
    return std::nullopt;
  }
  ZyanU64 thunk = 0;
  if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&call.insn, &call.operands[0], call_ea, &thunk))) {
    return std::nullopt;
  }
  // The thunk: mov reg,[esp] / ret.
  Decoded mov, ret;
  if (!DecodeAt(static_cast<ea_t>(thunk), &mov) || mov.insn.mnemonic != ZYDIS_MNEMONIC_MOV ||
      mov.operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
      mov.operands[0].reg.value != add.operands[0].reg.value ||
      mov.operands[1].type != ZYDIS_OPERAND_TYPE_MEMORY ||
      mov.operands[1].mem.base != ZYDIS_REGISTER_ESP || mov.operands[1].mem.disp.value != 0 ||
      !DecodeAt(static_cast<ea_t>(thunk) + mov.insn.length, &ret) ||
      ret.insn.mnemonic != ZYDIS_MNEMONIC_RET) {
    return std::nullopt;
  }
  thunks->insert(static_cast<ea_t>(thunk));
  return static_cast<ea_t>(ea + static_cast<uint32_t>(add.operands[1].imm.value.u));
}

std::optional<SwitchTable> FindSwitchTable(ea_t jump_ea, std::optional<ea_t> got) {
  Decoded jmp;
  if (!DecodeAt(jump_ea, &jmp) || jmp.insn.mnemonic != ZYDIS_MNEMONIC_JMP) return std::nullopt;
  // The instructions before the jump on its straight line, nearest first.
  std::vector<ea_t> chain;
  for (ea_t at = FlowPredecessor(jump_ea); at != BADADDR && chain.size() < kMaxBoundDistance;
       at = FlowPredecessor(at)) {
    chain.push_back(at);
  }

  SwitchTable table;
  ZydisRegister index = ZYDIS_REGISTER_NONE;
  const ZydisDecodedOperand& target = jmp.operands[0];
  if (target.type == ZYDIS_OPERAND_TYPE_MEMORY && target.mem.base == ZYDIS_REGISTER_NONE &&
      target.mem.index != ZYDIS_REGISTER_NONE && target.mem.scale == 4) {
    table.table = static_cast<ea_t>(target.mem.disp.value);
    index = target.mem.index;
  } else if (target.type == ZYDIS_OPERAND_TYPE_REGISTER && got) {
    // mov reg,[got+index*4+disp] or add reg,[got+index*4+disp], then the
    // add of the GOT, before jmp reg.
    for (ea_t at : chain) {
      Decoded d;
      if (!DecodeAt(at, &d)) break;
      const ZydisDecodedOperand& src = d.operands[1];
      if ((d.insn.mnemonic == ZYDIS_MNEMONIC_MOV || d.insn.mnemonic == ZYDIS_MNEMONIC_ADD) &&
          d.operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
          SameRegister(d.operands[0].reg.value, target.reg.value) &&
          src.type == ZYDIS_OPERAND_TYPE_MEMORY && src.mem.base != ZYDIS_REGISTER_NONE &&
          src.mem.index != ZYDIS_REGISTER_NONE && src.mem.scale == 4) {
        table.table = static_cast<ea_t>(*got + static_cast<uint32_t>(src.mem.disp.value));
        table.base = *got;
        index = src.mem.index;
        break;
      }
    }
  }
  if (table.table == BADADDR || !FindSegment(table.table)) return std::nullopt;

  std::optional<uint32_t> bound = FindBound(chain);
  if (!bound) return std::nullopt;
  table.count = *bound;

  // MSVC's byte index table: movzx index, byte [reg+index_table].
  for (ea_t at : chain) {
    Decoded d;
    if (!DecodeAt(at, &d)) break;
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_MOVZX &&
        d.operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
        SameRegister(d.operands[0].reg.value, index) &&
        d.operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY && d.operands[1].size == 8 &&
        d.operands[1].mem.base != ZYDIS_REGISTER_NONE &&
        d.operands[1].mem.index == ZYDIS_REGISTER_NONE && d.operands[1].mem.disp.has_displacement &&
        FindSegment(static_cast<ea_t>(d.operands[1].mem.disp.value))) {
      table.index_table = static_cast<ea_t>(d.operands[1].mem.disp.value);
      table.index_count = table.count;
      uint32_t highest = 0;
      for (uint32_t i = 0; i < table.index_count; ++i) {
        highest = std::max<uint32_t>(highest, get_byte(table.index_table + i));
      }
      table.count = highest + 1;
      break;
    }
    if (d.insn.meta.category == ZYDIS_CATEGORY_COND_BR) break;
  }
  return table;
}

}  // namespace dravhost::detail
