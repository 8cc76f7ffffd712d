// ELF32 little-endian i386 executables and shared objects.
//
// Segments are the file's allocated sections, as a disassembler shows them:
// ".init", ".plt", ".text", ".rodata", ".data", ".bss" each on its own, of
// class code (SHF_EXECINSTR), uninitialised (SHT_NOBITS: no bytes in the
// file) or data. Thread-local .tbss takes no room in the address space and
// is left out. Only a file without a usable section table is loaded from its
// program headers, as the system loader does it: each PT_LOAD becomes a
// segment of p_memsz bytes at p_vaddr, the first p_filesz of them read from
// p_offset, named after a section that starts inside it or "LOAD<index>".
// A section table that is there but damaged (a section outside the file, too
// large, wrapping) is reported and the program headers are used instead.
//
// Symbols come from the SHT_SYMTAB and SHT_DYNSYM sections. PLT stubs are
// named after the function they jump to: a stub is "jmp [slot]" (or
// "jmp [ebx+offset]" from the GOT of DT_PLTGOT in position-independent
// code), and the relocation of that slot (R_386_JMP_SLOT in .rel.plt,
// R_386_GLOB_DAT in .rel.dyn for .plt.got) names the function. Example from
// a PIE busybox: the stub at 6030 is "FF A3 0C 00 00 00" (jmp [ebx+0Ch]),
// the GOT is at B8A48, and the relocation of slot B8A54 names setsockopt.
//
// A damaged header or program header table fails the load; a damaged symbol
// or relocation table only loses names, with a warning, because the code is
// still there to disassemble.
#include <map>
#include <string>

#include "loaders/formats.h"
#include "loaders/limits.h"
#include "loaders/reader.h"

namespace wb::detail {
namespace {

constexpr uint8_t kElfClass32 = 1, kElfClass64 = 2;
constexpr uint8_t kElfData2Lsb = 1, kElfData2Msb = 2;
constexpr uint16_t kEtRel = 1;
constexpr uint16_t kEm386 = 3;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPfX = 1;
constexpr uint32_t kShtSymtab = 2, kShtStrtab = 3, kShtRela = 4, kShtDynamic = 6, kShtNobits = 8,
                   kShtRel = 9, kShtDynsym = 11;
constexpr uint32_t kShfAlloc = 2, kShfExecinstr = 4, kShfTls = 0x400;
constexpr uint32_t kR386GlobDat = 6, kR386JmpSlot = 7;
constexpr uint32_t kDtNull = 0, kDtPltgot = 3;
constexpr uint8_t kSttNotype = 0, kSttObject = 1, kSttFunc = 2;
constexpr uint64_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;

std::string MachineName(uint16_t machine) {
  switch (machine) {
    case 2:
      return "SPARC";
    case 8:
      return "MIPS";
    case 20:
      return "PowerPC";
    case 40:
      return "ARM";
    case 62:
      return "x86-64";
    case 183:
      return "AArch64";
    case 243:
      return "RISC-V";
    default:
      return "machine " + std::to_string(machine);
  }
}

struct Section {
  std::string name;
  uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0;
};

// Reads the section headers with their names. Empty (with a warning) when
// the table is missing or damaged.
std::vector<Section> ReadSections(const Reader& file, ImageBuilder& builder) {
  const uint32_t shoff = file.U32(32);
  const uint16_t shentsize = file.U16(46), shnum = file.U16(48), shstrndx = file.U16(50);
  if (shoff == 0 || shnum == 0) return {};
  if (shentsize < kShdrSize) {
    builder.Warn("bad ELF section header size " + std::to_string(shentsize) +
                 ": symbols and section names were skipped");
    return {};
  }
  if (!file.Has(shoff, uint64_t{shnum} * shentsize)) {
    builder.Warn("truncated ELF section header table: symbols and section names were skipped");
    return {};
  }
  std::vector<Section> sections(shnum);
  std::vector<uint32_t> name_offsets(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint64_t at = shoff + uint64_t{i} * shentsize;
    name_offsets[i] = file.U32(at);
    Section& s = sections[i];
    s.type = file.U32(at + 4);
    s.flags = file.U32(at + 8);
    s.addr = file.U32(at + 12);
    s.offset = file.U32(at + 16);
    s.size = file.U32(at + 20);
    s.link = file.U32(at + 24);
  }
  const bool names_usable = shstrndx < shnum && sections[shstrndx].type == kShtStrtab &&
                            file.Has(sections[shstrndx].offset, sections[shstrndx].size);
  for (uint16_t i = 0; i < shnum; ++i) {
    std::optional<std::string> name;
    if (names_usable) {
      const Section& strings = sections[shstrndx];
      if (name_offsets[i] < strings.size) {
        name = file.CString(uint64_t{strings.offset} + name_offsets[i],
                            uint64_t{strings.offset} + strings.size, limits::kMaxNameLength);
      }
    }
    sections[i].name = name && !name->empty() ? *name : "#" + std::to_string(i);
  }
  return sections;
}

// The segments of the allocated sections. Empty when the file has none, and
// then also when the table cannot give them, with why set: the caller loads
// the program headers instead.
std::vector<ImageSegment> SectionSegments(const Reader& file, const std::vector<Section>& sections,
                                          std::string* why) {
  std::vector<ImageSegment> out;
  uint64_t total = 0;
  for (const Section& s : sections) {
    const bool nobits = s.type == kShtNobits;
    if (!(s.flags & kShfAlloc) || s.size == 0 || (nobits && (s.flags & kShfTls))) continue;
    if (out.size() == limits::kMaxSegments) {
      *why = "more than " + std::to_string(limits::kMaxSegments) + " allocated sections";
    } else if (uint64_t{s.addr} + s.size > (uint64_t{1} << 32)) {
      *why = "section " + s.name + " wraps past the end of the 32-bit address space";
    } else if (s.size > limits::kMaxSegmentSize || (total += s.size) > limits::kMaxImageSize) {
      *why = "section " + s.name + " is too large";
    } else if (!nobits && !file.Has(s.offset, s.size)) {
      *why = "section " + s.name + " lies outside the file";
    }
    if (!why->empty()) return {};
    ImageSegment segment;
    segment.name = s.name;
    segment.start = s.addr;
    segment.size = s.size;
    segment.segment_class = (s.flags & kShfExecinstr) ? SegmentClass::Code
                            : nobits                  ? SegmentClass::Bss
                                                      : SegmentClass::Data;
    if (!nobits) {
      segment.bytes.assign(file.At(s.offset), file.At(uint64_t{s.offset} + s.size));
      segment.file_offset = s.offset;
    }
    out.push_back(std::move(segment));
  }
  return out;
}

// A segment's name: the first allocated section starting inside it, or in
// an executable segment the first section of code (so the code segment of a
// shared object, which starts with .hash, is still called .text).
std::string SegmentName(const std::vector<Section>& sections, uint32_t vaddr, uint32_t memsz,
                        bool executable, size_t index) {
  const Section* first = nullptr;
  for (const Section& s : sections) {
    if (!(s.flags & kShfAlloc) || s.size == 0 || s.addr < vaddr || s.addr - vaddr >= memsz) {
      continue;
    }
    if (executable && (s.flags & kShfExecinstr)) return s.name;
    if (first == nullptr) first = &s;
  }
  return first != nullptr ? first->name : "LOAD" + std::to_string(index);
}

// Whether a symbol table and its string table lie in the file; warns when not.
bool UsableSymbolTable(const Reader& file, const std::vector<Section>& sections,
                       const Section& table, ImageBuilder& builder) {
  if (!file.Has(table.offset, table.size)) {
    builder.Warn("section " + table.name + " lies outside the file: its symbols were skipped");
    return false;
  }
  if (table.link >= sections.size() || sections[table.link].type != kShtStrtab ||
      !file.Has(sections[table.link].offset, sections[table.link].size)) {
    builder.Warn("section " + table.name + " has no usable string table: its symbols were skipped");
    return false;
  }
  return true;
}

// The name of the symbol at file offset at; nothing when it has no end
// inside the string table.
std::optional<std::string> SymbolName(const Reader& file, const Section& strings, uint64_t at) {
  const uint32_t name_offset = file.U32(at);
  if (name_offset >= strings.size) return std::nullopt;
  return file.CString(uint64_t{strings.offset} + name_offset,
                      uint64_t{strings.offset} + strings.size, limits::kMaxNameLength);
}

void ReadSymbols(const Reader& file, const std::vector<Section>& sections, ImageBuilder& builder) {
  for (const Section& table : sections) {
    if (table.type != kShtSymtab && table.type != kShtDynsym) continue;
    if (!UsableSymbolTable(file, sections, table, builder)) continue;
    const Section& strings = sections[table.link];
    size_t bad_names = 0;
    for (uint64_t at = table.offset; at + kSymSize <= uint64_t{table.offset} + table.size;
         at += kSymSize) {
      const uint32_t name_offset = file.U32(at), value = file.U32(at + 4);
      const uint8_t type = file.U8(at + 12) & 0xF;
      if (value == 0 || name_offset == 0) continue;
      if (type != kSttNotype && type != kSttObject && type != kSttFunc) continue;
      std::optional<std::string> name = SymbolName(file, strings, at);
      if (!name) {
        ++bad_names;
        continue;
      }
      builder.AddSymbol(value, std::move(*name), type == kSttFunc);
    }
    if (bad_names > 0) {
      builder.Warn(std::to_string(bad_names) + " symbols of section " + table.name +
                   " have a bad name and were skipped");
    }
  }
}

// Slot address -> function name, from the R_386_JMP_SLOT and R_386_GLOB_DAT
// relocations of every relocation section whose symbol table is usable.
std::map<uint32_t, std::string> ImportSlots(const Reader& file,
                                            const std::vector<Section>& sections) {
  std::map<uint32_t, std::string> slots;
  ImageBuilder quiet(ImageFormat::Elf32);  // ReadSymbols has warned already
  for (const Section& relocations : sections) {
    if (relocations.type != kShtRel && relocations.type != kShtRela) continue;
    if (relocations.link >= sections.size() || !file.Has(relocations.offset, relocations.size)) {
      continue;
    }
    const Section& symbols = sections[relocations.link];
    if ((symbols.type != kShtDynsym && symbols.type != kShtSymtab) ||
        !UsableSymbolTable(file, sections, symbols, quiet)) {
      continue;
    }
    const uint64_t entry_size = relocations.type == kShtRel ? 8 : 12;
    const uint64_t end = uint64_t{relocations.offset} + relocations.size;
    for (uint64_t at = relocations.offset; at + entry_size <= end; at += entry_size) {
      const uint32_t slot = file.U32(at), info = file.U32(at + 4);
      const uint32_t type = info & 0xFF, index = info >> 8;
      if ((type != kR386JmpSlot && type != kR386GlobDat) || index == 0 ||
          uint64_t{index} * kSymSize + kSymSize > symbols.size) {
        continue;
      }
      const auto name =
          SymbolName(file, sections[symbols.link], uint64_t{symbols.offset} + index * kSymSize);
      if (name && !name->empty()) slots.emplace(slot, *name);
    }
  }
  return slots;
}

// The address that ebx holds in position-independent PLT stubs: DT_PLTGOT,
// else the start of .got.plt or .got.
std::optional<uint32_t> GotBase(const Reader& file, const std::vector<Section>& sections) {
  for (const Section& s : sections) {
    if (s.type != kShtDynamic || !file.Has(s.offset, s.size)) continue;
    for (uint64_t at = s.offset; at + 8 <= uint64_t{s.offset} + s.size; at += 8) {
      if (file.U32(at) == kDtNull) break;
      if (file.U32(at) == kDtPltgot) return file.U32(at + 4);
    }
  }
  for (const char* name : {".got.plt", ".got"}) {
    for (const Section& s : sections) {
      if (s.name == name && (s.flags & kShfAlloc)) return s.addr;
    }
  }
  return std::nullopt;
}

// Names the PLT stubs of every code section called .plt* after the function
// their slot imports. Stubs are 16 bytes (.plt, .plt.sec) or 8 (.plt.got)
// and aligned, so every eighth byte is tried; the first stub of .plt, which
// calls the dynamic linker, names no slot with a relocation.
void NamePltStubs(const Reader& file, const std::vector<Section>& sections, ImageBuilder& builder) {
  const std::map<uint32_t, std::string> slots = ImportSlots(file, sections);
  if (slots.empty()) return;
  const std::optional<uint32_t> got = GotBase(file, sections);
  for (const Section& plt : sections) {
    if (plt.name.rfind(".plt", 0) != 0 || !(plt.flags & kShfExecinstr) || plt.type == kShtNobits ||
        !file.Has(plt.offset, plt.size)) {
      continue;
    }
    for (uint32_t offset = 0; offset + 6 <= plt.size; offset += 8) {
      uint64_t at = uint64_t{plt.offset} + offset;
      // endbr32 opens each stub when the program was built for CET.
      if (offset + 10 <= plt.size && file.U32(at) == 0xFB1E0FF3) at += 4;
      std::optional<uint32_t> slot;
      if (file.U8(at) == 0xFF && file.U8(at + 1) == 0x25) {  // jmp [slot]
        slot = file.U32(at + 2);
      } else if (file.U8(at) == 0xFF && file.U8(at + 1) == 0xA3 && got) {  // jmp [ebx+offset]
        slot = *got + file.U32(at + 2);
      }
      if (!slot) continue;
      if (auto name = slots.find(*slot); name != slots.end()) {
        builder.AddSymbol(plt.addr + offset, name->second, true);
      }
    }
  }
}

}  // namespace

bool LooksLikeElf(const std::vector<uint8_t>& file) {
  return file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F';
}

LoadResult LoadElf32(const std::vector<uint8_t>& bytes) {
  const Reader file(bytes);
  ImageBuilder builder(ImageFormat::Elf32);
  if (!file.Has(0, 6)) return builder.Fail("truncated ELF header");
  const uint8_t elf_class = file.U8(4), data = file.U8(5);
  if (elf_class == kElfClass64) {
    return builder.Fail("ELF64 files are not supported: this workbench handles 32-bit x86");
  }
  if (elf_class != kElfClass32) {
    return builder.Fail("ELF file of unknown class " + std::to_string(elf_class));
  }
  if (data == kElfData2Msb) {
    return builder.Fail(
        "big-endian ELF files are not supported: this workbench handles 32-bit x86");
  }
  if (data != kElfData2Lsb) {
    return builder.Fail("ELF file of unknown data encoding " + std::to_string(data));
  }
  if (!file.Has(0, kEhdrSize)) return builder.Fail("truncated ELF header");
  const uint16_t type = file.U16(16), machine = file.U16(18);
  if (machine != kEm386) {
    return builder.Fail("ELF files for " + MachineName(machine) +
                        " are not supported: this workbench handles 32-bit x86");
  }
  if (type == kEtRel) {
    return builder.Fail(
        "ELF object files are not supported: link the file into an executable first");
  }
  const uint32_t entry = file.U32(24), phoff = file.U32(28);
  const uint16_t phentsize = file.U16(42), phnum = file.U16(44);
  if (phnum == 0) return builder.Fail("the ELF file has no program headers");
  if (phnum > limits::kMaxSegments) {
    return builder.Fail("too many ELF program headers (" + std::to_string(phnum) + ", at most " +
                        std::to_string(limits::kMaxSegments) + ")");
  }
  if (phentsize < kPhdrSize) {
    return builder.Fail("bad ELF program header size " + std::to_string(phentsize));
  }
  if (!file.Has(phoff, uint64_t{phnum} * phentsize)) {
    return builder.Fail("truncated ELF program header table");
  }

  const std::vector<Section> sections = ReadSections(file, builder);
  std::string damage;
  std::vector<ImageSegment> from_sections = SectionSegments(file, sections, &damage);
  const bool by_sections = !from_sections.empty();
  if (!damage.empty()) {
    builder.Warn("the ELF section table is damaged (" + damage +
                 "): the segments come from the program headers");
  }
  for (ImageSegment& segment : from_sections) {
    if (!builder.AddSegment(std::move(segment))) return builder.Finish();
  }
  for (uint16_t i = 0; i < phnum && !by_sections; ++i) {
    const uint64_t at = phoff + uint64_t{i} * phentsize;
    if (file.U32(at) != kPtLoad) continue;
    const uint32_t offset = file.U32(at + 4), vaddr = file.U32(at + 8);
    uint32_t filesz = file.U32(at + 16);
    const uint32_t memsz = file.U32(at + 20), flags = file.U32(at + 24);
    if (memsz == 0) continue;
    ImageSegment segment;
    segment.name = SegmentName(sections, vaddr, memsz, (flags & kPfX) != 0, i);
    if (filesz > memsz) {
      builder.Warn("segment " + segment.name +
                   " has more file bytes than memory bytes: the rest was ignored");
      filesz = memsz;
    }
    // Without file bytes (all .bss) p_offset means nothing.
    if (filesz != 0 && !file.Has(offset, filesz)) {
      return builder.Fail("segment " + segment.name + " lies outside the file");
    }
    segment.start = vaddr;
    segment.size = memsz;
    if (filesz != 0) {
      segment.bytes.assign(file.At(offset), file.At(offset) + filesz);
      segment.file_offset = offset;
    }
    segment.segment_class = (flags & kPfX) ? SegmentClass::Code
                            : filesz == 0  ? SegmentClass::Bss
                                           : SegmentClass::Data;
    if (!builder.AddSegment(std::move(segment))) return builder.Finish();
  }
  if (builder.image().segments.empty())
    return builder.Fail("the ELF file has no loadable segments");
  if (entry != 0) builder.SetEntry(entry);
  ReadSymbols(file, sections, builder);
  NamePltStubs(file, sections, builder);
  return builder.Finish();
}

}  // namespace wb::detail
