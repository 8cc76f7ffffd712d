// PE32 i386 executables and DLLs.
//
// The headers (the first SizeOfHeaders bytes, cut where the first section
// begins) become a segment "HEADER" at ImageBase, and each section a segment
// at ImageBase + VirtualAddress. A section's memory size is its VirtualSize,
// or SizeOfRawData when VirtualSize is 0; its file bytes are the first
// min(SizeOfRawData, memory size) bytes at PointerToRawData. (The system
// loader also rounds PointerToRawData and the sizes to the alignments; files
// that depend on that are rare and are loaded as written.) Example: a
// section ".text" with VirtualAddress 0x1000, VirtualSize 0x1E,
// SizeOfRawData 0x200 and PointerToRawData 0x400 in an image based at
// 0x400000 gives the segment 0x401000..0x40101E holding file bytes
// 0x400..0x41E. A section is code when it says it holds code or may be
// executed, uninitialised when it says so and has no bytes in the file, else
// data. Symbols are the named exports and the import address table slots;
// a damaged export or import table only loses them, with a warning.
#include <algorithm>
#include <string>

#include "loaders/formats.h"
#include "loaders/limits.h"
#include "loaders/reader.h"

namespace wb::detail {
namespace {

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMagicPe32 = 0x10B, kMagicPe32Plus = 0x20B;
constexpr uint32_t kScnCntCode = 0x20, kScnCntUninitializedData = 0x80, kScnMemExecute = 0x20000000;
constexpr uint64_t kDosHeaderSize = 64, kCoffHeaderSize = 20, kOptionalFixedSize = 96;
constexpr uint64_t kSectionHeaderSize = 40, kExportDirectorySize = 40, kCoffSymbolSize = 18;
constexpr uint64_t kImportDescriptorSize = 20;

std::string MachineName(uint16_t machine) {
  switch (machine) {
    case 0x8664:
      return "x86-64";
    case 0x1C0:
      return "ARM";
    case 0x1C4:
      return "ARM Thumb-2";
    case 0xAA64:
      return "ARM64";
    case 0x200:
      return "Itanium";
    default:
      return "machine " + HexText(machine);
  }
}

// A section's name: the 8 bytes of its header up to the first NUL, or for
// "/123" the name at offset 123 of the COFF string table, which follows the
// COFF symbol table (GNU ld writes long names that way).
std::string SectionName(const Reader& file, uint64_t header, uint64_t coff, size_t index) {
  std::string name;
  for (int i = 0; i < 8 && file.U8(header + i) != 0; ++i) {
    name.push_back(static_cast<char>(file.U8(header + i)));
  }
  if (name.size() > 1 && name[0] == '/' &&
      name.find_first_not_of("0123456789", 1) == std::string::npos) {
    const uint64_t strings =
        uint64_t{file.U32(coff + 8)} + uint64_t{file.U32(coff + 12)} * kCoffSymbolSize;
    const uint64_t long_name = strings + std::stoull(name.substr(1));
    if (file.U32(coff + 8) != 0 && file.Has(strings, 4)) {
      if (auto found = file.CString(long_name, strings + file.U32(strings), limits::kMaxNameLength);
          found && !found->empty()) {
        return *found;
      }
    }
  }
  return name.empty() ? "SECTION" + std::to_string(index) : name;
}

// Reads at image_base + rva through the loaded segments, so every read of
// the tables is bounded by bytes that came from the file.
class RvaReader {
 public:
  RvaReader(const ImageBuilder& builder, uint32_t image_base)
      : builder_(builder), image_base_(image_base) {}

  const uint8_t* Bytes(uint64_t rva, uint64_t count) const {
    const uint64_t address = uint64_t{image_base_} + rva;
    if (address > UINT32_MAX) return nullptr;
    return builder_.FileBytesAt(static_cast<uint32_t>(address), count);
  }
  std::optional<uint32_t> U32(uint64_t rva) const {
    const uint8_t* p = Bytes(rva, 4);
    if (p == nullptr) return std::nullopt;
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
  }
  std::optional<uint16_t> U16(uint64_t rva) const {
    const uint8_t* p = Bytes(rva, 2);
    if (p == nullptr) return std::nullopt;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  std::optional<std::string> String(uint64_t rva) const {
    const uint64_t address = uint64_t{image_base_} + rva;
    if (address > UINT32_MAX) return std::nullopt;
    return builder_.FileStringAt(static_cast<uint32_t>(address), limits::kMaxNameLength);
  }

 private:
  const ImageBuilder& builder_;
  uint32_t image_base_;
};

// Reads the named exports.
void ReadExports(ImageBuilder& builder, uint32_t image_base, uint32_t directory_rva,
                 uint32_t directory_size) {
  const RvaReader image(builder, image_base);
  auto u32_at = [&](uint64_t rva) { return image.U32(rva); };
  auto u16_at = [&](uint64_t rva) { return image.U16(rva); };
  auto string_at = [&](uint64_t rva) { return image.String(rva); };

  if (image.Bytes(directory_rva, kExportDirectorySize) == nullptr) {
    builder.Warn("the PE export directory lies outside the file: exports were skipped");
    return;
  }
  const uint32_t function_count = *u32_at(uint64_t{directory_rva} + 20);
  uint32_t name_count = *u32_at(uint64_t{directory_rva} + 24);
  const uint32_t functions = *u32_at(uint64_t{directory_rva} + 28);
  const uint32_t names = *u32_at(uint64_t{directory_rva} + 32);
  const uint32_t ordinals = *u32_at(uint64_t{directory_rva} + 36);
  if (name_count > limits::kMaxSymbols) {
    builder.Warn(std::to_string(name_count - limits::kMaxSymbols) +
                 " PE export names past the limit of " + std::to_string(limits::kMaxSymbols) +
                 " were skipped");
    name_count = limits::kMaxSymbols;
  }
  size_t damaged = 0;
  for (uint32_t i = 0; i < name_count; ++i) {
    const auto name_rva = u32_at(uint64_t{names} + uint64_t{i} * 4);
    const auto index = u16_at(uint64_t{ordinals} + uint64_t{i} * 2);
    if (!name_rva || !index) {
      // The tables run out of the file here; a claimed count of millions
      // must not cost millions of failed reads.
      damaged += name_count - i;
      break;
    }
    if (*index >= function_count) {
      ++damaged;
      continue;
    }
    const auto target = u32_at(uint64_t{functions} + uint64_t{*index} * 4);
    const auto name = string_at(*name_rva);
    if (!target || !name) {
      ++damaged;
      continue;
    }
    // A forwarder names a function of another DLL ("KERNEL32.Sleep") by a
    // string inside the export directory.
    if (*target == 0 || (*target >= directory_rva && *target - directory_rva < directory_size)) {
      continue;
    }
    const uint64_t symbol = uint64_t{image_base} + *target;
    if (symbol > UINT32_MAX) continue;
    const ImageSegment* segment = builder.SegmentAt(static_cast<uint32_t>(symbol));
    if (segment == nullptr) continue;
    builder.AddSymbol(static_cast<uint32_t>(symbol), *name, segment->executable);
  }
  if (damaged > 0) {
    builder.Warn("the PE export table is damaged: " + std::to_string(damaged) +
                 " export names were skipped");
  }
}

// Names every slot of the import address tables after the function that
// the loader of the system puts there: "CreateFileA", or "<dll>_<ordinal>"
// ("WS2_32_115") for a function imported by its number. A call through a
// slot then lists as "call ds:CreateFileA". Each import descriptor (20
// bytes, the list ends with a zeroed one) gives the DLL's name, its lookup
// table (OriginalFirstThunk, else the import address table itself, which
// holds the same entries in the file) and the import address table
// (FirstThunk) whose slots are named.
void ReadImports(ImageBuilder& builder, uint32_t image_base, uint32_t directory_rva) {
  const RvaReader image(builder, image_base);
  size_t slots = 0, damaged = 0;
  for (uint64_t descriptor = directory_rva;; descriptor += kImportDescriptorSize) {
    const auto lookup_rva = image.U32(descriptor), name_rva = image.U32(descriptor + 12),
               table_rva = image.U32(descriptor + 16);
    if (!lookup_rva || !name_rva || !table_rva) {
      builder.Warn("the PE import directory runs out of the file: the rest of it was skipped");
      break;
    }
    if (*lookup_rva == 0 && *name_rva == 0 && *table_rva == 0) break;
    const auto dll = image.String(*name_rva);
    if (!dll) {
      ++damaged;
      continue;
    }
    const std::string prefix = dll->substr(0, dll->rfind('.'));
    const uint64_t lookup = *lookup_rva != 0 ? *lookup_rva : *table_rva;
    for (uint64_t i = 0;; ++i) {
      if (++slots > limits::kMaxImportSlots) {
        builder.Warn("the PE import tables hold more than " +
                     std::to_string(limits::kMaxImportSlots) + " slots: the rest were skipped");
        return;
      }
      const auto entry = image.U32(lookup + 4 * i);
      if (!entry) {
        ++damaged;
        break;
      }
      if (*entry == 0) break;
      const uint64_t slot = uint64_t{image_base} + *table_rva + 4 * i;
      if (slot > UINT32_MAX) break;
      std::optional<std::string> name;
      if (*entry & 0x80000000u) {
        name = prefix + "_" + std::to_string(*entry & 0xFFFF);
      } else {
        name = image.String(uint64_t{*entry} + 2);  // after the 16-bit hint
      }
      if (!name || name->empty()) {
        ++damaged;
        continue;
      }
      builder.AddSymbol(static_cast<uint32_t>(slot), std::move(*name), false);
    }
  }
  if (damaged > 0) {
    builder.Warn("the PE import table is damaged: " + std::to_string(damaged) +
                 " imports were left unnamed");
  }
}

}  // namespace

bool LooksLikePe(const std::vector<uint8_t>& bytes) {
  const Reader file(bytes);
  if (!file.Has(0, kDosHeaderSize) || file.U8(0) != 'M' || file.U8(1) != 'Z') return false;
  const uint32_t pe = file.U32(0x3C);
  return file.Has(pe, 4) && file.U32(pe) == 0x00004550;  // "PE\0\0"
}

LoadResult LoadPe32(const std::vector<uint8_t>& bytes) {
  const Reader file(bytes);
  ImageBuilder builder(ImageFormat::Pe32);
  const uint64_t coff = uint64_t{file.U32(0x3C)} + 4;
  if (!file.Has(coff, kCoffHeaderSize)) return builder.Fail("truncated PE file header");
  const uint16_t machine = file.U16(coff), section_count = file.U16(coff + 2);
  const uint16_t optional_size = file.U16(coff + 16);
  if (machine != kMachineI386) {
    return builder.Fail("PE files for " + MachineName(machine) +
                        " are not supported: this workbench handles 32-bit x86");
  }
  const uint64_t optional = coff + kCoffHeaderSize;
  if (optional_size < 2 || !file.Has(optional, 2)) {
    return builder.Fail("truncated PE optional header");
  }
  const uint16_t magic = file.U16(optional);
  if (magic == kMagicPe32Plus) {
    return builder.Fail("PE32+ files are not supported: this workbench handles 32-bit x86");
  }
  if (magic != kMagicPe32) {
    return builder.Fail("unknown PE optional header magic " + HexText(magic));
  }
  if (optional_size < kOptionalFixedSize || !file.Has(optional, optional_size)) {
    return builder.Fail("truncated PE optional header");
  }
  const uint32_t entry = file.U32(optional + 16), image_base = file.U32(optional + 28);
  const uint32_t header_size = file.U32(optional + 60);
  const uint32_t directory_count =
      std::min<uint32_t>({file.U32(optional + 92),
                          static_cast<uint32_t>((optional_size - kOptionalFixedSize) / 8), 16});
  if (section_count > limits::kMaxSegments) {
    return builder.Fail("too many PE sections (" + std::to_string(section_count) + ", at most " +
                        std::to_string(limits::kMaxSegments) + ")");
  }
  const uint64_t table = optional + optional_size;
  if (!file.Has(table, uint64_t{section_count} * kSectionHeaderSize)) {
    return builder.Fail("truncated PE section table");
  }

  struct Section {
    std::string name;
    uint32_t virtual_size, rva, raw_size, raw_pointer, characteristics;
  };
  std::vector<Section> sections;
  uint64_t first_rva = UINT64_MAX;
  for (uint16_t i = 0; i < section_count; ++i) {
    const uint64_t at = table + uint64_t{i} * kSectionHeaderSize;
    Section s{SectionName(file, at, coff, i),
              file.U32(at + 8),
              file.U32(at + 12),
              file.U32(at + 16),
              file.U32(at + 20),
              file.U32(at + 36)};
    if ((s.virtual_size != 0 ? s.virtual_size : s.raw_size) != 0) {
      first_rva = std::min<uint64_t>(first_rva, s.rva);
    }
    sections.push_back(std::move(s));
  }

  // The headers, up to where the first section begins.
  const uint64_t header_bytes =
      std::min<uint64_t>({header_size, file.size(), first_rva, limits::kMaxSegmentSize});
  if (header_bytes > 0) {
    ImageSegment header;
    header.name = "HEADER";
    header.start = image_base;
    header.size = static_cast<uint32_t>(header_bytes);
    header.bytes.assign(file.At(0), file.At(header_bytes));
    if (!builder.AddSegment(std::move(header))) return builder.Finish();
  }
  for (const Section& s : sections) {
    const uint32_t memory_size = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
    if (memory_size == 0) continue;
    const uint64_t start = uint64_t{image_base} + s.rva;
    if (start > UINT32_MAX) {
      return builder.Fail("section " + s.name + " wraps past the end of the 32-bit address space");
    }
    const uint32_t file_size = s.raw_pointer == 0 ? 0 : std::min(s.raw_size, memory_size);
    // Without file bytes (uninitialised data) PointerToRawData means nothing.
    if (file_size != 0 && !file.Has(s.raw_pointer, file_size)) {
      return builder.Fail("section " + s.name + " lies outside the file");
    }
    ImageSegment segment;
    segment.name = s.name;
    segment.start = static_cast<uint32_t>(start);
    segment.size = memory_size;
    if (file_size != 0) {
      segment.bytes.assign(file.At(s.raw_pointer), file.At(uint64_t{s.raw_pointer} + file_size));
      segment.file_offset = s.raw_pointer;
    }
    segment.segment_class =
        (s.characteristics & (kScnCntCode | kScnMemExecute))               ? SegmentClass::Code
        : file_size == 0 && (s.characteristics & kScnCntUninitializedData) ? SegmentClass::Bss
                                                                           : SegmentClass::Data;
    if (!builder.AddSegment(std::move(segment))) return builder.Finish();
  }
  if (entry != 0) builder.SetEntry(uint64_t{image_base} + entry);
  if (directory_count > 0) {
    const uint32_t export_rva = file.U32(optional + 96), export_size = file.U32(optional + 100);
    if (export_rva != 0) ReadExports(builder, image_base, export_rva, export_size);
  }
  if (directory_count > 1) {
    const uint32_t import_rva = file.U32(optional + 104);
    if (import_rva != 0) ReadImports(builder, image_base, import_rva);
  }
  return builder.Finish();
}

}  // namespace wb::detail
