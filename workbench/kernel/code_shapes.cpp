// Shapes of compiled x86-32 code: padding, function openings and the
// instructions no compiler emits. They decide where the initial analysis may
// guess; a wrong guess puts an instruction head inside real code, so every
// shape here is one that gcc, clang or MSVC really produce.
#include <initializer_list>

#include "program_analysis.h"

namespace dravhost::detail {
namespace {

bool StartsWith(const uint8_t* p, size_t available, std::initializer_list<uint8_t> bytes) {
  if (available < bytes.size()) return false;
  size_t i = 0;
  for (uint8_t b : bytes) {
    if (p[i++] != b) return false;
  }
  return true;
}

bool IsSegmentRegister(ZydisRegister reg) {
  return reg == ZYDIS_REGISTER_ES || reg == ZYDIS_REGISTER_CS || reg == ZYDIS_REGISTER_SS ||
         reg == ZYDIS_REGISTER_DS || reg == ZYDIS_REGISTER_FS || reg == ZYDIS_REGISTER_GS;
}

}  // namespace

size_t PaddingLength(const uint8_t* p, size_t available) {
  if (available == 0) return 0;
  // int3 (MSVC), nop, and zeros (the linker's fill, as after the PLT's
  // first entry).
  if (p[0] == 0xCC || p[0] == 0x90 || p[0] == 0x00) return 1;
  ZydisDecoderContext context;
  ZydisDecodedInstruction insn;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&Decoder(), &context, p, available, &insn))) {
    return 0;
  }
  // nop of every length: 66 90, 0F 1F /0 with its prefixes.
  if (insn.mnemonic == ZYDIS_MNEMONIC_NOP) return insn.length;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&Decoder(), &context, &insn, operands,
                                               insn.operand_count_visible)) ||
      insn.operand_count_visible != 2) {
    return 0;
  }
  const ZydisDecodedOperand& dst = operands[0];
  const ZydisDecodedOperand& src = operands[1];
  if (dst.type != ZYDIS_OPERAND_TYPE_REGISTER) return 0;
  const bool esi_or_edi =
      dst.reg.value == ZYDIS_REGISTER_ESI || dst.reg.value == ZYDIS_REGISTER_EDI;
  if (!esi_or_edi) return 0;
  // lea esi,[esi+0], lea esi,[esi+eiz*1+0], lea edi,[edi+0] in their 2 to 7
  // byte encodings.
  if (insn.mnemonic == ZYDIS_MNEMONIC_LEA && src.type == ZYDIS_OPERAND_TYPE_MEMORY &&
      src.mem.base == dst.reg.value && src.mem.index == ZYDIS_REGISTER_NONE &&
      src.mem.disp.value == 0) {
    return insn.length;
  }
  // mov esi,esi and mov edi,edi as two-byte padding (8B FF opening a
  // function is caught as a prologue before padding is looked for).
  if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && src.type == ZYDIS_OPERAND_TYPE_REGISTER &&
      src.reg.value == dst.reg.value) {
    return insn.length;
  }
  return 0;
}

bool LooksLikePrologue(const uint8_t* p, size_t available) {
  if (StartsWith(p, available, {0xF3, 0x0F, 0x1E, 0xFB})) return true;  // endbr32
  if (StartsWith(p, available, {0x8B, 0xFF})) {                         // mov edi,edi
    p += 2;
    available -= 2;
  }
  if (StartsWith(p, available, {0x55, 0x89, 0xE5}) ||
      StartsWith(p, available, {0x55, 0x8B, 0xEC})) {
    return true;
  }
  // push ebp/edi/esi/ebx (one to four of them), then a stack allocation, a
  // call to the PIC thunk or a load of an argument.
  size_t pushes = 0;
  while (pushes < available && pushes < 4 &&
         (p[pushes] == 0x53 || p[pushes] == 0x55 || p[pushes] == 0x56 || p[pushes] == 0x57)) {
    ++pushes;
  }
  const uint8_t* q = p + pushes;
  size_t left = available - pushes;
  if (StartsWith(q, left, {0x83, 0xEC}) || StartsWith(q, left, {0x81, 0xEC})) return true;
  if (pushes == 0) return false;
  if (left >= 1 && q[0] == 0xE8) return true;  // call __x86.get_pc_thunk
  // mov reg,[esp+disp8]: 8B 44/4C/54/5C/6C/74/7C 24
  return left >= 3 && q[0] == 0x8B && (q[1] & 0xC7) == 0x44 && q[2] == 0x24;
}

bool CompilersEmit(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands) {
  if (insn.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED) return false;
  if (insn.address_width == 16) return false;  // 67h: 16-bit addressing
  if (insn.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR) return false;
  // cs:, ss:, es: overrides, and ds: outside a branch (where 3Eh is the
  // notrack or taken hint). nop keeps its cs: (66 2E 0F 1F 84 ...).
  if (insn.mnemonic != ZYDIS_MNEMONIC_NOP &&
      (insn.attributes &
       (ZYDIS_ATTRIB_HAS_SEGMENT_CS | ZYDIS_ATTRIB_HAS_SEGMENT_SS | ZYDIS_ATTRIB_HAS_SEGMENT_ES))) {
    return false;
  }
  if ((insn.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_DS) &&
      insn.meta.category != ZYDIS_CATEGORY_UNCOND_BR &&
      insn.meta.category != ZYDIS_CATEGORY_COND_BR && insn.meta.category != ZYDIS_CATEGORY_CALL) {
    return false;
  }
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_IN:
    case ZYDIS_MNEMONIC_OUT:
    case ZYDIS_MNEMONIC_INSB:
    case ZYDIS_MNEMONIC_INSW:
    case ZYDIS_MNEMONIC_INSD:
    case ZYDIS_MNEMONIC_OUTSB:
    case ZYDIS_MNEMONIC_OUTSW:
    case ZYDIS_MNEMONIC_OUTSD:
    case ZYDIS_MNEMONIC_CLI:
    case ZYDIS_MNEMONIC_STI:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_INTO:
    case ZYDIS_MNEMONIC_INT1:
    case ZYDIS_MNEMONIC_INT3:
    case ZYDIS_MNEMONIC_BOUND:
    case ZYDIS_MNEMONIC_ARPL:
    case ZYDIS_MNEMONIC_LES:
    case ZYDIS_MNEMONIC_LDS:
    case ZYDIS_MNEMONIC_LSS:
    case ZYDIS_MNEMONIC_LFS:
    case ZYDIS_MNEMONIC_LGS:
    case ZYDIS_MNEMONIC_AAA:
    case ZYDIS_MNEMONIC_AAS:
    case ZYDIS_MNEMONIC_DAA:
    case ZYDIS_MNEMONIC_DAS:
    case ZYDIS_MNEMONIC_AAM:
    case ZYDIS_MNEMONIC_AAD:
    case ZYDIS_MNEMONIC_SALC:
    case ZYDIS_MNEMONIC_XLAT:
    case ZYDIS_MNEMONIC_PUSHA:
    case ZYDIS_MNEMONIC_PUSHAD:
    case ZYDIS_MNEMONIC_POPA:
    case ZYDIS_MNEMONIC_POPAD:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_SYSENTER:
    case ZYDIS_MNEMONIC_SYSEXIT:
    case ZYDIS_MNEMONIC_SYSCALL:
    case ZYDIS_MNEMONIC_SYSRET:
      return false;
    case ZYDIS_MNEMONIC_INT:
      // int 80h is the Linux system call of hand-written library code.
      return operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operands[0].imm.value.u == 0x80;
    case ZYDIS_MNEMONIC_ADD:
      // 00 00, add [eax],al: what zero-filled data decodes as.
      return !(insn.length == 2 && operands[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
               operands[0].mem.base == ZYDIS_REGISTER_EAX &&
               operands[0].mem.index == ZYDIS_REGISTER_NONE &&
               !operands[0].mem.disp.has_displacement &&
               operands[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
               operands[1].reg.value == ZYDIS_REGISTER_AL);
    default:
      break;
  }
  for (unsigned i = 0; i < insn.operand_count_visible; ++i) {
    if (operands[i].type == ZYDIS_OPERAND_TYPE_REGISTER &&
        IsSegmentRegister(operands[i].reg.value)) {
      return false;  // push es, mov ds,ax and their kin
    }
  }
  return true;
}

}  // namespace dravhost::detail
