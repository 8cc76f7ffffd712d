// Listing lines in the host's style, with colour tags, and tag removal.
//
// The text comes from Zydis's Intel formatter; hooks replace the parts where
// the host's style differs, so no string is edited afterwards:
//   mnemonic   lower case, host names (ret -> retn, jnbe -> ja), padded with
//              spaces so that the operands start in column 8
//   numbers    0..9 plainly, otherwise upper-case hex with an h suffix and a
//              leading 0 before a letter: 5, 10h, 0FFFFFFFFh
//   targets    jumps and calls by name: the name set with set_name, else
//              sub_ADDRESS for a call and loc_ADDRESS for a jump
//   memory     an operand without a base register whose address has a name
//              shows the name after its segment, as the host does:
//              FF 15 60 B4 43 00 is call ds:CreateFileA, and with an index
//              jmp ds:table[eax*4]; the size ("dword ptr") only where no
//              register operand implies it, never for a jump or call. An
//              address without a name stays a number: mov eax, [401017h]
// Each part is wrapped in colour tags: COLOR_ON (1) and a colour byte before,
// COLOR_OFF (2) and the same colour byte after. For 74 05 at 401002:
//   "\1\5jz\2\5      \1\16loc_401009\2\16"  ->  "jz      loc_401009"
// Bytes that are not the head of an instruction show as "db 90h", and a byte
// without a value as "db ?".
#include <cstring>
#include <string>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "kernel_state.h"

namespace dravhost::detail {
namespace {

// Tag bytes and the colours this kernel uses.
constexpr char kColorOn = '\x01';
constexpr char kColorOff = '\x02';
constexpr char kColorInsn = '\x05';     // mnemonics and data directives
constexpr char kColorNumber = '\x0C';   // immediates, displacements, byte values
constexpr char kColorCodeRef = '\x0E';  // names of jump and call targets
constexpr char kColorDataRef = '\x0F';  // names in memory operands
constexpr char kColorReg = '\x21';      // registers

// Column where the operands start.
constexpr size_t kOperandColumn = 8;

std::string Tagged(char color, const std::string& text) {
  return std::string{kColorOn, color} + text + std::string{kColorOff, color};
}

std::string NumberText(uint64_t value) {
  if (value < 10) return std::to_string(value);
  char digits[24];
  snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(value));
  std::string text = digits;
  if (text[0] >= 'A') text.insert(text.begin(), '0');
  return text + "h";
}

const char* HostMnemonic(ZydisMnemonic mnemonic) {
  switch (mnemonic) {
    case ZYDIS_MNEMONIC_RET:
      return "retn";
    case ZYDIS_MNEMONIC_JNBE:
      return "ja";
    case ZYDIS_MNEMONIC_JNL:
      return "jge";
    case ZYDIS_MNEMONIC_JNLE:
      return "jg";
    case ZYDIS_MNEMONIC_SETNBE:
      return "seta";
    case ZYDIS_MNEMONIC_SETNL:
      return "setge";
    case ZYDIS_MNEMONIC_SETNLE:
      return "setg";
    case ZYDIS_MNEMONIC_CMOVNBE:
      return "cmova";
    case ZYDIS_MNEMONIC_CMOVNL:
      return "cmovge";
    case ZYDIS_MNEMONIC_CMOVNLE:
      return "cmovg";
    default:
      return ZydisMnemonicGetString(mnemonic);
  }
}

ZyanStatus Append(ZydisFormatterBuffer* buffer, ZydisTokenType token, const std::string& text) {
  ZYAN_CHECK(ZydisFormatterBufferAppend(buffer, token));
  ZyanString* string;
  ZYAN_CHECK(ZydisFormatterBufferGetString(buffer, &string));
  ZyanStringView view;
  ZYAN_CHECK(ZyanStringViewInsideBufferEx(&view, text.data(), text.size()));
  return ZyanStringAppend(string, &view);
}

ZydisFormatterRegisterFunc g_print_register = nullptr;
ZydisFormatterFunc g_format_operand_mem = nullptr;

ZyanStatus PrintMnemonic(const ZydisFormatter*, ZydisFormatterBuffer* buffer,
                         ZydisFormatterContext* context) {
  const ZydisDecodedInstruction& insn = *context->instruction;
  std::string name = HostMnemonic(insn.mnemonic);
  std::string text = Tagged(kColorInsn, name);
  // Zydis puts one space before the first operand; pad up to one short of
  // the operand column.
  if (insn.operand_count_visible > 0 && name.size() < kOperandColumn - 1) {
    text.append(kOperandColumn - 1 - name.size(), ' ');
  }
  return Append(buffer, ZYDIS_TOKEN_MNEMONIC, text);
}

ZyanStatus PrintRegister(const ZydisFormatter* formatter, ZydisFormatterBuffer* buffer,
                         ZydisFormatterContext* context, ZydisRegister reg) {
  ZYAN_CHECK(Append(buffer, ZYDIS_TOKEN_REGISTER, std::string{kColorOn, kColorReg}));
  ZYAN_CHECK(g_print_register(formatter, buffer, context, reg));
  return Append(buffer, ZYDIS_TOKEN_REGISTER, std::string{kColorOff, kColorReg});
}

ZyanStatus PrintImmediate(const ZydisFormatter*, ZydisFormatterBuffer* buffer,
                          ZydisFormatterContext* context) {
  const ZydisDecodedOperand& op = *context->operand;
  uint64_t value = op.imm.value.u;
  // A sign-extended immediate shows at the instruction's operand width:
  // 83 C8 FF (or eax, -1) is or eax, 0FFFFFFFFh.
  unsigned width = op.imm.is_signed ? context->instruction->operand_width : op.size;
  if (width > 0 && width < 64) value &= (uint64_t{1} << width) - 1;
  return Append(buffer, ZYDIS_TOKEN_IMMEDIATE, Tagged(kColorNumber, NumberText(value)));
}

ZyanStatus PrintDisplacement(const ZydisFormatter*, ZydisFormatterBuffer* buffer,
                             ZydisFormatterContext* context) {
  int64_t disp = context->operand->mem.disp.value;
  std::string sign = disp < 0 ? "-" : "+";
  uint64_t magnitude = disp < 0 ? uint64_t(0) - static_cast<uint64_t>(disp) : uint64_t(disp);
  ZYAN_CHECK(Append(buffer, ZYDIS_TOKEN_DELIMITER, sign));
  return Append(buffer, ZYDIS_TOKEN_DISPLACEMENT, Tagged(kColorNumber, NumberText(magnitude)));
}

// Absolute addresses: branch targets (relative immediates, resolved with the
// runtime address) and memory operands without base or index.
ZyanStatus PrintAddress(const ZydisFormatter*, ZydisFormatterBuffer* buffer,
                        ZydisFormatterContext* context) {
  const ZydisDecodedOperand& op = *context->operand;
  ZyanU64 address = 0;
  ZYAN_CHECK(
      ZydisCalcAbsoluteAddress(context->instruction, &op, context->runtime_address, &address));
  ea_t target = static_cast<ea_t>(address);
  if (op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE) {
    return Append(buffer, ZYDIS_TOKEN_ADDRESS_ABS, Tagged(kColorNumber, NumberText(target)));
  }
  std::string name = GetName(target);
  if (name.empty()) {
    char text[16];
    bool call = context->instruction->meta.category == ZYDIS_CATEGORY_CALL;
    snprintf(text, sizeof text, "%s_%X", call ? "sub" : "loc", target);
    name = text;
  }
  return Append(buffer, ZYDIS_TOKEN_SYMBOL, Tagged(kColorCodeRef, name));
}

ZyanStatus FormatOperandMem(const ZydisFormatter* formatter, ZydisFormatterBuffer* buffer,
                            ZydisFormatterContext* context) {
  const ZydisDecodedOperand& op = *context->operand;
  std::string name;
  if (op.mem.type == ZYDIS_MEMOP_TYPE_MEM && op.mem.base == ZYDIS_REGISTER_NONE &&
      op.mem.segment == ZYDIS_REGISTER_DS && op.mem.disp.has_displacement) {
    name = GetName(static_cast<ea_t>(op.mem.disp.value));
  }
  if (name.empty()) return g_format_operand_mem(formatter, buffer, context);

  const ZydisDecodedInstruction& insn = *context->instruction;
  const bool branch =
      insn.meta.category == ZYDIS_CATEGORY_CALL || insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR;
  bool sized_by_register = false;
  for (ZyanU8 i = 0; i < insn.operand_count_visible; ++i) {
    const ZydisDecodedOperand& other = context->operands[i];
    if (&other != &op && other.type == ZYDIS_OPERAND_TYPE_REGISTER) sized_by_register = true;
  }
  if (!branch && !sized_by_register) {
    ZYAN_CHECK(formatter->func_print_typecast(formatter, buffer, context));
  }
  std::string text =
      Tagged(kColorReg, ZydisRegisterGetString(op.mem.segment)) + ":" + Tagged(kColorDataRef, name);
  if (op.mem.index != ZYDIS_REGISTER_NONE) {
    text += "[" + Tagged(kColorReg, ZydisRegisterGetString(op.mem.index));
    if (op.mem.scale > 1) text += "*" + std::to_string(op.mem.scale);
    text += "]";
  }
  return Append(buffer, ZYDIS_TOKEN_SYMBOL, text);
}

// The host names the size of a memory operand where the other operands do
// not imply it (mov dword ptr [ebp+8], 0, but mov eax, [ebp+8]), and always for
// an indirect jump or call (jmp dword ptr [401000h]); the second formatter
// forces it for those.
ZydisFormatter MakeFormatter(bool force_size) {
  ZydisFormatter f;
  ZydisFormatterInit(&f, ZYDIS_FORMATTER_STYLE_INTEL);
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_FORCE_SIZE, force_size);
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_FORCE_SCALE_ONE, false);
  const void* hook = reinterpret_cast<const void*>(&PrintMnemonic);
  ZydisFormatterSetHook(&f, ZYDIS_FORMATTER_FUNC_PRINT_MNEMONIC, &hook);
  hook = reinterpret_cast<const void*>(&PrintRegister);
  ZydisFormatterSetHook(&f, ZYDIS_FORMATTER_FUNC_PRINT_REGISTER, &hook);
  g_print_register = reinterpret_cast<ZydisFormatterRegisterFunc>(const_cast<void*>(hook));
  hook = reinterpret_cast<const void*>(&PrintImmediate);
  ZydisFormatterSetHook(&f, ZYDIS_FORMATTER_FUNC_PRINT_IMM, &hook);
  hook = reinterpret_cast<const void*>(&PrintDisplacement);
  ZydisFormatterSetHook(&f, ZYDIS_FORMATTER_FUNC_PRINT_DISP, &hook);
  hook = reinterpret_cast<const void*>(&PrintAddress);
  ZydisFormatterSetHook(&f, ZYDIS_FORMATTER_FUNC_PRINT_ADDRESS_ABS, &hook);
  hook = reinterpret_cast<const void*>(&FormatOperandMem);
  ZydisFormatterSetHook(&f, ZYDIS_FORMATTER_FUNC_FORMAT_OPERAND_MEM, &hook);
  g_format_operand_mem = reinterpret_cast<ZydisFormatterFunc>(const_cast<void*>(hook));
  return f;
}

const ZydisFormatter& Formatter(const ZydisDecodedInstruction& insn) {
  static const ZydisFormatter plain = MakeFormatter(false);
  static const ZydisFormatter sized = MakeFormatter(true);
  bool branch =
      insn.meta.category == ZYDIS_CATEGORY_CALL || insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR;
  return branch ? sized : plain;
}

std::string DataLine(const Segment& seg, ea_t ea) {
  size_t off = ea - seg.start;
  std::string value = (seg.flags[off] & FF_IVL) ? NumberText(seg.bytes[off]) : "?";
  return Tagged(kColorInsn, "db") + " " + Tagged(kColorNumber, value);
}

// A data item the analysis made: "align 10h" for padding (the boundary its
// end reaches, at most 16), "dd 8049A10h" for a table entry, else "db".
std::string DataItemLine(const Segment& seg, ea_t ea) {
  ea_t end = ea + 1;
  while (end < seg.end && ClassAt(seg, end) == FF_TAIL) ++end;
  if (seg.flags[ea - seg.start] & kAlignFlag) {
    uint32_t boundary = end & (0u - end);
    if (boundary == 0 || boundary > 16) boundary = 16;
    return Tagged(kColorInsn, "align") + " " + Tagged(kColorNumber, NumberText(boundary));
  }
  if (end - ea == 4 && AllValued(seg, ea, 4)) {
    return Tagged(kColorInsn, "dd") + " " + Tagged(kColorNumber, NumberText(get_long(ea)));
  }
  return DataLine(seg, ea);
}

}  // namespace

// The tagged line for ea; false when ea is outside every segment or its byte
// has no value (the line is then "db ?", or empty outside segments).
bool DisasmLine(ea_t ea, std::string* line) {
  line->clear();
  const Segment* seg = FindSegment(ea);
  if (!seg) return false;
  if (!(seg->flags[ea - seg->start] & FF_IVL)) {
    *line = DataLine(*seg, ea);
    return false;
  }
  if (ClassAt(*seg, ea) == FF_DATA) {
    *line = DataItemLine(*seg, ea);
    return true;
  }
  if (ClassAt(*seg, ea) == FF_CODE) {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    char text[1024];
    if (DecodeFull(ea, &insn, operands) &&
        ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&Formatter(insn), &insn, operands,
                                                     insn.operand_count_visible, text, sizeof text,
                                                     ea, nullptr))) {
      *line = text;
      return true;
    }
  }
  *line = DataLine(*seg, ea);
  return true;
}

}  // namespace dravhost::detail

bool generate_disasm_line(ea_t ea, char* buf, size_t bufsize, int /*flags*/) {
  std::string line;
  bool ok = dravhost::detail::DisasmLine(ea, &line);
  qstrncpy(buf, line.c_str(), bufsize);
  return ok;
}

char* tag_remove(const char* instr, char* buf, int bufsize) {
  if (!buf || bufsize <= 0) return buf;
  if (!instr) {
    buf[0] = '\0';
    return buf;
  }
  // Reading never falls behind writing, so instr may be buf itself.
  size_t out = 0;
  size_t limit = static_cast<size_t>(bufsize) - 1;
  for (size_t in = 0; instr[in] != '\0' && out < limit;) {
    char c = instr[in];
    if (c == dravhost::detail::kColorOn || c == dravhost::detail::kColorOff) {
      in += instr[in + 1] != '\0' ? 2 : 1;  // the tag and its colour byte
      continue;
    }
    buf[out++] = c;
    ++in;
  }
  buf[out] = '\0';
  return buf;
}
