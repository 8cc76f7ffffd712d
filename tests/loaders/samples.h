// Small ELF32 and PE32 programs built with nasm and ld once per test run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace samples {

// The ELF sample: _start (no type), helper (a function), value (an object)
// in .data followed by 64 bytes of .bss, and the linker's own symbols.
// Source:
//   _start: call helper / mov eax, [value] / ret
//   helper: xor eax, eax / ret
//   value:  dd 0x11223344
const std::vector<uint8_t>& Elf();
// The same program linked as PE32 at 0x400000 with its symbols exported
// (as "start", "helper", "value"), and 64 bytes of .bss.
const std::vector<uint8_t>& Pe();
// A PE32 program at 0x400000 whose code calls through its import address
// table: call [slot of tiny.dll!Named] / call [slot of tiny.dll ordinal 7] /
// ret.
const std::vector<uint8_t>& PeImports();
// The relocatable object the ELF sample is linked from.
const std::vector<uint8_t>& ElfObject();

// Files holding the samples, for the tests that need a path.
std::string ElfPath();

// Little-endian field access for crafting damaged copies.
uint32_t Get32(const std::vector<uint8_t>& file, size_t offset);
uint16_t Get16(const std::vector<uint8_t>& file, size_t offset);
void Put32(std::vector<uint8_t>& file, size_t offset, uint32_t value);
void Put16(std::vector<uint8_t>& file, size_t offset, uint16_t value);

}  // namespace samples
