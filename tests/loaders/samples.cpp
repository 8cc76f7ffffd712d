/*
 * Builds the sample programs once, on first use. The sources and module definition are written
 * into a temporary directory, then nasm, dlltool and ld are run on them, and the results are read
 * back as byte vectors. Every accessor goes through one function-local static Built, so the tools
 * run only on the first call, and later calls return the same bytes. The Get/Put helpers read and
 * write little-endian fields through bounds-checked at().
 */
#include "samples.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.h"

namespace samples {
namespace {

// Typing helper as a function and value as data gives the ELF loader one symbol of each kind,
// while _start stays untyped.
constexpr const char* kSource = R"(BITS 32
section .text
global _start
global helper:function
_start:
  call helper
  mov eax, [value]
  ret
helper:
  xor eax, eax
  ret
section .data
global value:data
value: dd 0x11223344
section .bss
buf: resb 64
)";

// PE symbols carry a leading underscore that the export table drops.
constexpr const char* kPeSource = R"(BITS 32
section .text
global _start
global _helper
_start:
  call _helper
  mov eax, [_value]
  ret
_helper:
  xor eax, eax
  ret
section .data
global _value
_value: dd 0x11223344
section .bss
_buf: resb 64
)";

// Calls through the import address table: one function imported by name,
// one by ordinal only (NONAME in the module definition).
constexpr const char* kImportsSource = R"(BITS 32
section .text
global _start
extern __imp__Named
extern __imp__ByNumber
_start:
  call [__imp__Named]
  call [__imp__ByNumber]
  ret
)";
// NONAME exports ByNumber at ordinal 7 without a name, so the program gets one slot imported only
// by ordinal beside the slot for Named.
constexpr const char* kImportsDef = R"(LIBRARY tiny.dll
EXPORTS
  Named @1
  ByNumber @7 NONAME
)";

// Standard error is merged into the command's output. A failing command adds a nonfatal test
// failure and the remaining commands still run.
void Run(const std::string& command) {
  if (std::system((command + " 2>&1").c_str()) != 0) {
    ADD_FAILURE() << "failed: " << command;
  }
}

struct Built {
  support::TempDir dir;
  std::vector<uint8_t> elf, pe, object, pe_imports;

  Built() {
    const std::string nasm = DRAVLEN_NASM, ld = DRAVLEN_LD;
    support::WriteFile(dir.Path("elf.asm"), kSource);
    support::WriteFile(dir.Path("pe.asm"), kPeSource);
    Run(nasm + " -f elf32 -o " + dir.Path("elf.o") + " " + dir.Path("elf.asm"));
    Run(ld + " -m elf_i386 -o " + dir.Path("elf") + " " + dir.Path("elf.o"));
    Run(nasm + " -f win32 -o " + dir.Path("pe.obj") + " " + dir.Path("pe.asm"));
    Run(ld + " -m i386pe --image-base 0x400000 -e _start --export-all-symbols -o " +
        dir.Path("pe.exe") + " " + dir.Path("pe.obj"));
    support::WriteFile(dir.Path("imports.asm"), kImportsSource);
    support::WriteFile(dir.Path("tiny.def"), kImportsDef);
    // The import library dlltool writes here is what lets ld resolve the __imp__ slots named in
    // imports.asm.
    Run(std::string(DRAVLEN_DLLTOOL) + " -d " + dir.Path("tiny.def") + " -l " +
        dir.Path("libtiny.a"));
    Run(nasm + " -f win32 -o " + dir.Path("imports.obj") + " " + dir.Path("imports.asm"));
    Run(ld + " -m i386pe --image-base 0x400000 -e _start -o " + dir.Path("imports.exe") + " " +
        dir.Path("imports.obj") + " " + dir.Path("libtiny.a"));
    elf = Read("elf");
    pe_imports = Read("imports.exe");
    pe = Read("pe.exe");
    object = Read("elf.o");
  }
  std::vector<uint8_t> Read(const std::string& name) const {
    const std::string text = support::ReadFile(dir.Path(name));
    return std::vector<uint8_t>(text.begin(), text.end());
  }
};

const Built& Samples() {
  static const Built built;  // removed at exit
  return built;
}

}  // namespace

const std::vector<uint8_t>& Elf() {
  return Samples().elf;
}
const std::vector<uint8_t>& Pe() {
  return Samples().pe;
}
const std::vector<uint8_t>& PeImports() {
  return Samples().pe_imports;
}
const std::vector<uint8_t>& ElfObject() {
  return Samples().object;
}
std::string ElfPath() {
  return Samples().dir.Path("elf");
}

// The low half comes first: bytes 44 33 22 11 give 0x3344 | 0x1122 << 16 = 0x11223344. An offset
// past the end throws std::out_of_range.
uint32_t Get32(const std::vector<uint8_t>& file, size_t offset) {
  return Get16(file, offset) | static_cast<uint32_t>(Get16(file, offset + 2)) << 16;
}
uint16_t Get16(const std::vector<uint8_t>& file, size_t offset) {
  return static_cast<uint16_t>(file.at(offset) | file.at(offset + 1) << 8);
}
void Put32(std::vector<uint8_t>& file, size_t offset, uint32_t value) {
  Put16(file, offset, static_cast<uint16_t>(value));
  Put16(file, offset + 2, static_cast<uint16_t>(value >> 16));
}
void Put16(std::vector<uint8_t>& file, size_t offset, uint16_t value) {
  file.at(offset) = static_cast<uint8_t>(value);
  file.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

}  // namespace samples
