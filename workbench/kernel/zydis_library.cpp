// The instruction decoder library, loaded when the first instruction is
// decoded or formatted.
//
// Linked, Zydis (and Zycore beside it) was loaded and relocated at every
// start of the program, though a command that opens a saved database and
// reads its patches, names or comments never decodes anything. So the
// kernel defines the functions of their APIs that it calls, each passing
// the call on to the library, which the first of them opens; with
// --as-needed the libraries drop out of the list loaded at start. The
// definitions are hidden: each program or library that decodes has a copy
// of this unit (the program's verifier decodes a patch's original bytes),
// and none of them takes the place of the library's own functions for
// anyone else.
//
// Zydis is as much a part of the program as the kernel: without it the
// program cannot go on, and ends as the dynamic loader would have at start.
#include <Zydis/Zydis.h>

#include "files/shared_library.h"

namespace {

struct Library {
  decltype(&ZyanStringAppend) string_append;
  decltype(&ZyanStringViewInsideBufferEx) string_view_inside_buffer_ex;
  decltype(&ZydisCalcAbsoluteAddress) calc_absolute_address;
  decltype(&ZydisDecoderDecodeFull) decode_full;
  decltype(&ZydisDecoderDecodeInstruction) decode_instruction;
  decltype(&ZydisDecoderDecodeOperands) decode_operands;
  decltype(&ZydisDecoderInit) decoder_init;
  decltype(&ZydisFormatterBufferAppend) buffer_append;
  decltype(&ZydisFormatterBufferGetString) buffer_get_string;
  decltype(&ZydisFormatterFormatInstruction) format_instruction;
  decltype(&ZydisFormatterInit) formatter_init;
  decltype(&ZydisFormatterSetHook) set_hook;
  decltype(&ZydisFormatterSetProperty) set_property;
  decltype(&ZydisMnemonicGetString) mnemonic_string;
  decltype(&ZydisRegisterGetLargestEnclosing) largest_enclosing;
  decltype(&ZydisRegisterGetString) register_string;
};

Library Load() {
  // Zydis keeps a copy of the Zycore functions it needs to itself.
  wb::files::SharedLibrary zycore(DRAVLEN_ZYCORE_LIBRARY);
  zycore.ExitUnlessOk();
  wb::files::SharedLibrary zydis(DRAVLEN_ZYDIS_LIBRARY);
  Library l{};
  zycore.Find("ZyanStringAppend", &l.string_append);
  zycore.Find("ZyanStringViewInsideBufferEx", &l.string_view_inside_buffer_ex);
  zydis.Find("ZydisCalcAbsoluteAddress", &l.calc_absolute_address);
  zydis.Find("ZydisDecoderDecodeFull", &l.decode_full);
  zydis.Find("ZydisDecoderDecodeInstruction", &l.decode_instruction);
  zydis.Find("ZydisDecoderDecodeOperands", &l.decode_operands);
  zydis.Find("ZydisDecoderInit", &l.decoder_init);
  zydis.Find("ZydisFormatterBufferAppend", &l.buffer_append);
  zydis.Find("ZydisFormatterBufferGetString", &l.buffer_get_string);
  zydis.Find("ZydisFormatterFormatInstruction", &l.format_instruction);
  zydis.Find("ZydisFormatterInit", &l.formatter_init);
  zydis.Find("ZydisFormatterSetHook", &l.set_hook);
  zydis.Find("ZydisFormatterSetProperty", &l.set_property);
  zydis.Find("ZydisMnemonicGetString", &l.mnemonic_string);
  zydis.Find("ZydisRegisterGetLargestEnclosing", &l.largest_enclosing);
  zydis.Find("ZydisRegisterGetString", &l.register_string);
  zycore.ExitUnlessOk();
  zydis.ExitUnlessOk();
  return l;
}

// The library, opened by the first call.
const Library& Zydis() {
  static const Library library = Load();
  return library;
}

}  // namespace

extern "C" {

ZyanStatus ZyanStringAppend(ZyanString* destination, const ZyanStringView* source) {
  return Zydis().string_append(destination, source);
}

ZyanStatus ZyanStringViewInsideBufferEx(ZyanStringView* view, const char* buffer,
                                        ZyanUSize length) {
  return Zydis().string_view_inside_buffer_ex(view, buffer, length);
}

ZyanStatus ZydisCalcAbsoluteAddress(const ZydisDecodedInstruction* instruction,
                                    const ZydisDecodedOperand* operand, ZyanU64 runtime_address,
                                    ZyanU64* result_address) {
  return Zydis().calc_absolute_address(instruction, operand, runtime_address, result_address);
}

ZyanStatus ZydisDecoderDecodeFull(const ZydisDecoder* decoder, const void* buffer, ZyanUSize length,
                                  ZydisDecodedInstruction* instruction,
                                  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT]) {
  return Zydis().decode_full(decoder, buffer, length, instruction, operands);
}

ZyanStatus ZydisDecoderDecodeInstruction(const ZydisDecoder* decoder, ZydisDecoderContext* context,
                                         const void* buffer, ZyanUSize length,
                                         ZydisDecodedInstruction* instruction) {
  return Zydis().decode_instruction(decoder, context, buffer, length, instruction);
}

ZyanStatus ZydisDecoderDecodeOperands(const ZydisDecoder* decoder,
                                      const ZydisDecoderContext* context,
                                      const ZydisDecodedInstruction* instruction,
                                      ZydisDecodedOperand* operands, ZyanU8 operand_count) {
  return Zydis().decode_operands(decoder, context, instruction, operands, operand_count);
}

ZyanStatus ZydisDecoderInit(ZydisDecoder* decoder, ZydisMachineMode machine_mode,
                            ZydisStackWidth stack_width) {
  return Zydis().decoder_init(decoder, machine_mode, stack_width);
}

ZyanStatus ZydisFormatterBufferAppend(ZydisFormatterBuffer* buffer, ZydisTokenType type) {
  return Zydis().buffer_append(buffer, type);
}

ZyanStatus ZydisFormatterBufferGetString(ZydisFormatterBuffer* buffer, ZyanString** string) {
  return Zydis().buffer_get_string(buffer, string);
}

ZyanStatus ZydisFormatterFormatInstruction(const ZydisFormatter* formatter,
                                           const ZydisDecodedInstruction* instruction,
                                           const ZydisDecodedOperand* operands,
                                           ZyanU8 operand_count, char* buffer, ZyanUSize length,
                                           ZyanU64 runtime_address, void* user_data) {
  return Zydis().format_instruction(formatter, instruction, operands, operand_count, buffer, length,
                                    runtime_address, user_data);
}

ZyanStatus ZydisFormatterInit(ZydisFormatter* formatter, ZydisFormatterStyle style) {
  return Zydis().formatter_init(formatter, style);
}

ZyanStatus ZydisFormatterSetHook(ZydisFormatter* formatter, ZydisFormatterFunction type,
                                 const void** callback) {
  return Zydis().set_hook(formatter, type, callback);
}

ZyanStatus ZydisFormatterSetProperty(ZydisFormatter* formatter, ZydisFormatterProperty property,
                                     ZyanUPointer value) {
  return Zydis().set_property(formatter, property, value);
}

const char* ZydisMnemonicGetString(ZydisMnemonic mnemonic) {
  return Zydis().mnemonic_string(mnemonic);
}

ZydisRegister ZydisRegisterGetLargestEnclosing(ZydisMachineMode mode, ZydisRegister reg) {
  return Zydis().largest_enclosing(mode, reg);
}

const char* ZydisRegisterGetString(ZydisRegister reg) {
  return Zydis().register_string(reg);
}

}  // extern "C"
