/*
 * Decodes x86 instructions with Zydis into their length, the flags they test, their relative
 * target and their kind of control flow, and reads code either as it is now or as it was before
 * the patches. SideImage reads database bytes and, for the original side, lays the overlapping
 * patches' before bytes over them. InsnAt decodes each address once and keeps the result in
 * insns_. For its binary search to work, the patches must be ascending and must not overlap.
 */
#include "verify/code.h"

#include <Zydis/Zydis.h>

#include <algorithm>

#include "dravhost/database.h"
#include "dravhost/decoder.h"

namespace wb::verify {
namespace {

bool IsHalt(ZydisMnemonic m) {
  return m == ZYDIS_MNEMONIC_HLT || m == ZYDIS_MNEMONIC_UD0 || m == ZYDIS_MNEMONIC_UD1 ||
         m == ZYDIS_MNEMONIC_UD2;
}

}  // namespace

Insn DecodeInsn(const uint8_t* bytes, size_t available, ea_t ea) {
  ZydisDecoderContext context;
  ZydisDecodedInstruction insn;
  Insn out;
  if (!ZYAN_SUCCESS(
          ZydisDecoderDecodeInstruction(&dravhost::Decoder(), &context, bytes, available, &insn))) {
    // A failed decode returns out with no field set here.
    return out;
  }
  out.length = insn.length;
  // cpu_flags can be null, in which case flags_read keeps its default.
  if (insn.cpu_flags) out.flags_read = static_cast<uint32_t>(insn.cpu_flags->tested);
  const bool relative = (insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0;
  if (relative) {
    // The target is the address after the instruction plus the signed displacement. For example, a
    // 2-byte jump at 0x401000 with displacement 5 gives 0x401007.
    out.target =
        static_cast<ea_t>(ea + insn.length + static_cast<uint32_t>(insn.raw.imm[0].value.s));
  }
  switch (insn.meta.category) {
    case ZYDIS_CATEGORY_UNCOND_BR:
      out.flow = relative ? Flow::Jump : Flow::IndirectJump;
      break;
    case ZYDIS_CATEGORY_COND_BR:
      out.flow = Flow::CondJump;
      break;
    case ZYDIS_CATEGORY_CALL:
      out.flow = relative ? Flow::Call : Flow::IndirectCall;
      break;
    case ZYDIS_CATEGORY_RET:
      out.flow = Flow::Return;
      break;
    case ZYDIS_CATEGORY_INTERRUPT:
    case ZYDIS_CATEGORY_SYSCALL:
      out.flow = Flow::System;
      break;
    default:
      out.flow = IsHalt(insn.mnemonic) ? Flow::Halt : Flow::Plain;
      break;
  }
  // Instructions without a relative operand get BADADDR as their target.
  if (!relative) out.target = BADADDR;
  return out;
}

// True when execution can go on at the next instruction; jumps, returns and halts do not fall
// through.
bool FallsThrough(Flow flow) {
  switch (flow) {
    case Flow::Plain:
    case Flow::CondJump:
    case Flow::Call:
    case Flow::IndirectCall:
    case Flow::System:
      return true;
    default:
      return false;
  }
}

SideImage::SideImage(const std::vector<Patch>& patches, bool original)
    : patches_(patches), original_(original) {}

bool SideImage::Mapped(ea_t ea) {
  return dravhost::SegmentAt(ea) != nullptr;
}

void SideImage::Read(ea_t ea, size_t size, uint8_t* out) const {
  get_many_bytes(ea, out, size);
  if (!original_) return;
  // The patches that overlap [ea, ea + size): the first one ending after ea on.
  const uint64_t end = uint64_t{ea} + size;
  // The first patch that ends after ea; the patches from there up to the first one starting at or
  // past end are the ones that overlap.
  auto it = std::upper_bound(patches_.begin(), patches_.end(), ea,
                             [](ea_t a, const Patch& p) { return a < p.end(); });
  for (; it != patches_.end() && it->start < end; ++it) {
    for (size_t i = 0; i < it->before.size(); ++i) {
      const uint64_t at = uint64_t{it->start} + i;
      // Only bytes inside the window read are replaced.
      if (at >= ea && at < end) out[at - ea] = it->before[i];
    }
  }
}

const Insn& SideImage::InsnAt(ea_t ea) const {
  auto found = insns_.find(ea);
  if (found != insns_.end()) return found->second;
  // Fifteen bytes is the longest x86 instruction, so any instruction at ea fits.
  uint8_t bytes[15];
  Read(ea, sizeof bytes, bytes);
  return insns_.emplace(ea, DecodeInsn(bytes, sizeof bytes, ea)).first->second;
}

}  // namespace wb::verify
