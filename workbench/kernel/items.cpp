// Items (an instruction is a head byte flagged code and tail bytes), decoding
// with Zydis, and undefining.
//
// Making an instruction over bytes that already belong to other items first
// undefines those items, as the host does. An item never crosses a segment
// boundary and never covers a byte without a value.
#include <algorithm>

#include "dravhost/database.h"
#include "dravhost/decoder.h"
#include "host/kernel.h"
#include "kernel_state.h"

const ZydisDecoder& dravhost::Decoder() {
  static const ZydisDecoder decoder = [] {
    ZydisDecoder d;
    ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    return d;
  }();
  return decoder;
}

namespace dravhost::detail {

// Bytes without a value are stored as 0xFF, so the decoder may read them
// safely; an instruction that covers one does not exist. Checking only the
// bytes of the decoded instruction afterwards is exact (the decoder reads no
// byte past the instruction's end) and cheaper than checking 15 bytes first.
bool DecodeFull(ea_t ea, ZydisDecodedInstruction* insn, ZydisDecodedOperand* operands) {
  const Segment* seg = FindSegment(ea);
  if (!seg || !(seg->flags[ea - seg->start] & FF_IVL)) return false;
  size_t available = std::min<size_t>(kMaxInsnLength, seg->end - ea);
  uint8_t scratch[kMaxInsnLength];
  const uint8_t* bytes = BytesAt(*seg, ea, available, scratch);
  return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Decoder(), bytes, available, insn, operands)) &&
         AllValued(*seg, ea, insn->length);
}

bool DecodeVisible(ea_t ea, ZydisDecodedInstruction* insn, ZydisDecodedOperand* operands) {
  const Segment* seg = FindSegment(ea);
  if (!seg || !(seg->flags[ea - seg->start] & FF_IVL)) return false;
  size_t available = std::min<size_t>(kMaxInsnLength, seg->end - ea);
  uint8_t scratch[kMaxInsnLength];
  const uint8_t* bytes = BytesAt(*seg, ea, available, scratch);
  ZydisDecoderContext context;
  return ZYAN_SUCCESS(
             ZydisDecoderDecodeInstruction(&Decoder(), &context, bytes, available, insn)) &&
         AllValued(*seg, ea, insn->length) &&
         ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&Decoder(), &context, insn, operands,
                                                 insn->operand_count_visible));
}

FlowInfo AnalyseFlow(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands,
                     ea_t ea) {
  FlowInfo info;
  auto direct_target = [&]() -> ea_t {
    if (insn.operand_count_visible == 0) return BADADDR;
    const ZydisDecodedOperand& op = operands[0];
    if (op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !op.imm.is_relative) return BADADDR;
    ZyanU64 target = 0;
    if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &op, ea, &target))) return BADADDR;
    return static_cast<ea_t>(target);
  };
  switch (insn.meta.category) {
    case ZYDIS_CATEGORY_COND_BR:  // jcc, jecxz, loop, loope, loopne
      info.target = direct_target();
      info.target_kind = XrefKind::JumpCond;
      break;
    case ZYDIS_CATEGORY_UNCOND_BR:  // jmp; a far jump names no address of ours
      info.falls_through = false;
      info.target = direct_target();
      info.target_kind = XrefKind::JumpNear;
      break;
    case ZYDIS_CATEGORY_CALL:
      info.target = direct_target();
      info.target_kind = XrefKind::Call;
      break;
    case ZYDIS_CATEGORY_RET:  // ret, retn n, retf, iret
      info.falls_through = false;
      break;
    default:
      // hlt stops the processor and ud2 always faults: nothing runs after
      // them. int3 and the other interrupts return to the next instruction,
      // so they keep their ordinary flow.
      if (insn.mnemonic == ZYDIS_MNEMONIC_HLT || insn.mnemonic == ZYDIS_MNEMONIC_UD2 ||
          insn.mnemonic == ZYDIS_MNEMONIC_IRET || insn.mnemonic == ZYDIS_MNEMONIC_IRETD) {
        info.falls_through = false;
      }
      break;
  }
  return info;
}

ea_t ItemHead(ea_t ea) {
  const Segment* seg = FindSegment(ea);
  if (!seg) return BADADDR;
  ea_t a = ea;
  while (a > seg->start && ClassAt(*seg, a) == FF_TAIL) --a;
  return a;
}

void UndefineItem(ea_t ea) {
  ea_t head = ItemHead(ea);
  if (head == BADADDR) return;
  Segment* seg = FindSegment(head);
  if (ClassAt(*seg, head) == FF_UNK) return;
  seg->flags[head - seg->start] &= ~(MS_CLS | kAlignFlag);
  for (ea_t a = head + 1; a < seg->end && ClassAt(*seg, a) == FF_TAIL; ++a) {
    seg->flags[a - seg->start] &= ~MS_CLS;
  }
  DropRefsFrom(head);
}

namespace {

// Data references: an immediate or an absolute memory displacement (no base
// register, as in [401000h] or [ecx*4+401000h]) that names an address inside
// a segment. Stack and structure offsets ([ebp+8]) have a base register and
// are not addresses.
void AddDataRefs(ea_t ea, const ZydisDecodedInstruction& insn,
                 const ZydisDecodedOperand* operands) {
  for (unsigned i = 0; i < insn.operand_count_visible; ++i) {
    const ZydisDecodedOperand& op = operands[i];
    ea_t to = BADADDR;
    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.type == ZYDIS_MEMOP_TYPE_MEM &&
        op.mem.base == ZYDIS_REGISTER_NONE && op.mem.disp.has_displacement &&
        op.mem.segment != ZYDIS_REGISTER_FS && op.mem.segment != ZYDIS_REGISTER_GS) {
      to = static_cast<ea_t>(op.mem.disp.value);
    } else if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && !op.imm.is_relative) {
      to = static_cast<ea_t>(op.imm.value.u);
    }
    if (to != BADADDR && FindSegment(to)) AddDataRef(ea, to);
  }
}

}  // namespace

int CreateInsn(ea_t ea, bool over_items) {
  cmd.ea = ea;
  cmd.size = 0;
  cmd.itype = 0;
  Segment* seg = FindSegment(ea);
  if (!seg) return 0;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!DecodeVisible(ea, &insn, operands)) return 0;
  ea_t end = ea + insn.length;
  for (ea_t a = ea; a < end; ++a) {
    if (ClassAt(*seg, a) == FF_UNK) continue;
    if (!over_items) return 0;
    UndefineItem(a);
  }
  seg->flags[ea - seg->start] |= FF_CODE;
  for (ea_t a = ea + 1; a < end; ++a) seg->flags[a - seg->start] |= FF_TAIL;

  FlowInfo flow = AnalyseFlow(insn, operands, ea);
  auto& queue = Db().queue;
  if (flow.target != BADADDR && FindSegment(flow.target)) {
    AddCodeRef(ea, flow.target, flow.target_kind);
    queue.push_back(flow.target);
  }
  if (flow.falls_through && end != 0 && FindSegment(end)) {
    AddCodeRef(ea, end, XrefKind::Flow);
    queue.push_back(end);  // on top: the straight line is followed first
  }
  AddDataRefs(ea, insn, operands);

  cmd.size = insn.length;
  cmd.itype = static_cast<uint16_t>(insn.mnemonic);
  return insn.length;
}

}  // namespace dravhost::detail

using dravhost::Segment;
using dravhost::detail::ClassAt;
using dravhost::detail::FindSegment;

int ua_ana0(ea_t ea) {
  cmd.ea = ea;
  cmd.size = 0;
  cmd.itype = 0;
  const Segment* seg = FindSegment(ea);
  if (!seg || !(seg->flags[ea - seg->start] & FF_IVL)) return 0;
  size_t available = std::min<size_t>(dravhost::detail::kMaxInsnLength, seg->end - ea);
  uint8_t scratch[dravhost::detail::kMaxInsnLength];
  const uint8_t* bytes = dravhost::detail::BytesAt(*seg, ea, available, scratch);
  // Only the length and the mnemonic are asked for: skip operand decoding.
  ZydisDecoderContext context;
  ZydisDecodedInstruction insn;
  if (!ZYAN_SUCCESS(
          ZydisDecoderDecodeInstruction(&dravhost::Decoder(), &context, bytes, available, &insn)) ||
      !dravhost::detail::AllValued(*seg, ea, insn.length)) {
    return 0;
  }
  cmd.size = insn.length;
  cmd.itype = static_cast<uint16_t>(insn.mnemonic);
  return insn.length;
}

int ua_code(ea_t ea) {
  return dravhost::detail::CreateInsn(ea, /*over_items=*/true);
}

ea_t prev_not_tail(ea_t ea) {
  return dravhost::detail::ItemHead(ea);
}

ea_t get_item_end(ea_t ea) {
  const Segment* seg = FindSegment(ea);
  if (!seg || ClassAt(*seg, ea) == FF_UNK) return ea + 1;
  ea_t a = ea + 1;
  while (a < seg->end && ClassAt(*seg, a) == FF_TAIL) ++a;
  return a;
}

bool do_unknown(ea_t ea, int /*flags*/) {
  if (!FindSegment(ea)) return false;
  dravhost::detail::UndefineItem(ea);
  return true;
}

void do_unknown_range(ea_t ea, size_t size, int /*flags*/) {
  uint64_t end = std::min<uint64_t>(uint64_t{ea} + size, uint64_t{BADADDR});
  // Walk segment by segment so that a huge range over empty space costs nothing.
  for (const Segment& seg : dravhost::Segments()) {
    uint64_t from = std::max<uint64_t>(ea, seg.start);
    uint64_t to = std::min<uint64_t>(end, seg.end);
    for (uint64_t a = from; a < to; ++a) {
      if (ClassAt(seg, static_cast<ea_t>(a)) != FF_UNK) {
        dravhost::detail::UndefineItem(static_cast<ea_t>(a));
      }
    }
  }
}
