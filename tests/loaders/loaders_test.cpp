/*
 * Tests the ELF32, PE32 and raw image loaders by loading built-in samples, and copies of them with
 * single header fields rewritten, then checking segments, entry point, symbols, file offsets,
 * warnings and the exact error strings. ExpectSound holds the rules any successful load must meet
 * and is applied after most loads, including every truncation of the samples and single damaged
 * bytes in their headers. Fields are read with Get16/Get32 and rewritten with Put16/Put32 at
 * offsets of the standard ELF32 and PE32 layouts, always on a fresh copy of a sample so each case
 * starts from the unmodified file. The last tests drive the builder directly to check the symbol
 * naming rules shared by all formats.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "loaders/formats.h"
#include "loaders/image.h"
#include "loaders/limits.h"
#include "samples.h"
#include "support/support.h"

namespace {

using samples::Get16;
using samples::Get32;
using samples::Put16;
using samples::Put32;
using ::testing::HasSubstr;
using wb::Image;
using wb::ImageFormat;
using wb::LoadImage;
using wb::LoadResult;
using wb::SegmentClass;

// Returns the first segment with that name, or nullptr; the pointer lives only as long as the
// image.
const wb::ImageSegment* FindSegment(const Image& image, const std::string& name) {
  for (const auto& s : image.segments) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const wb::ImageSymbol* FindSymbol(const Image& image, const std::string& name) {
  for (const auto& s : image.symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Whether the only symbol is "start" at the entry point: what is left when
// a file's own symbols are lost.
bool OnlyStart(const Image& image) {
  // image.entry is an optional, so an image without an entry point never passes.
  return image.symbols.size() == 1 && image.symbols[0].name == "start" &&
         image.entry == image.symbols[0].address;
}

// The bytes at address as the image holds them (from the file).
std::vector<uint8_t> BytesAt(const Image& image, uint32_t address, size_t count) {
  for (const auto& s : image.segments) {
    // All count bytes must lie in one segment's file bytes; a range running into .bss or across
    // segments gives the empty vector, which never equals the expected bytes.
    if (address >= s.start && address - s.start + count <= s.bytes.size()) {
      auto first = s.bytes.begin() + (address - s.start);
      return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(count));
    }
  }
  return {};
}

// What every load must give, whatever the input: segments inside the
// address space and apart, file bytes inside the file and no more than the
// segment, symbols and entry inside segments.
void ExpectSound(const LoadResult& result, const std::vector<uint8_t>& file) {
  // A failed load must only carry a non-empty message; nothing else is checked.
  if (!result.ok) {
    EXPECT_FALSE(result.error.empty());
    return;
  }
  const Image& image = result.image;
  ASSERT_FALSE(image.segments.empty());
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& s : image.segments) {
    EXPECT_GT(s.size, 0u);
    EXPECT_LE(s.bytes.size(), s.size);
    // Computed in 64 bits, so a segment ending exactly at 4 GiB passes while one that would wrap
    // in 32 bits cannot hide.
    EXPECT_LE(uint64_t{s.start} + s.size, uint64_t{1} << 32);
    EXPECT_EQ(s.executable, s.segment_class == SegmentClass::Code) << s.name;
    if (s.segment_class == SegmentClass::Bss) {
      EXPECT_TRUE(s.bytes.empty()) << s.name;
    }
    // file is the buffer actually loaded, which for the truncation tests is a prefix of a sample.
    EXPECT_LE(s.file_offset + s.bytes.size(), file.size());
    // Guards std::equal from reading past the file even after the check above has failed.
    if (!s.bytes.empty() && s.file_offset + s.bytes.size() <= file.size()) {
      EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), file.begin() + s.file_offset));
    }
    ranges.emplace_back(s.start, uint64_t{s.start} + s.size);
  }
  std::sort(ranges.begin(), ranges.end());
  // Ranges are half-open and sorted by start, so each must end at or before the next one starts;
  // touching segments, say [0x1000,0x1004) and [0x1004,0x1010), pass.
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
  auto inside = [&](uint32_t address) {
    return std::any_of(image.segments.begin(), image.segments.end(), [&](const auto& s) {
      // Subtracting the start instead of adding start and size avoids 32-bit wrap for a segment at
      // the top of the address space.
      return address >= s.start && address - s.start < s.size;
    });
  };
  if (image.entry) {
    EXPECT_TRUE(inside(*image.entry));
  }
  std::set<uint32_t> addresses;
  std::set<std::string> names;
  for (const auto& symbol : image.symbols) {
    EXPECT_TRUE(inside(symbol.address)) << symbol.name;
    EXPECT_FALSE(symbol.name.empty());
    // set::insert reports false in .second for a value already present, which catches a second
    // symbol at one address or a name used twice.
    EXPECT_TRUE(addresses.insert(symbol.address).second) << "a second name at " << symbol.address;
    EXPECT_TRUE(names.insert(symbol.name).second) << symbol.name << " twice";
  }
}

TEST(ElfLoader, LoadsSegmentsEntrySymbolsAndBytes) {
  const auto& file = samples::Elf();
  const LoadResult result = LoadImage(file, std::nullopt);
  ASSERT_TRUE(result.ok) << result.error;
  ExpectSound(result, file);
  const Image& image = result.image;
  EXPECT_EQ(image.format, ImageFormat::Elf32);
  EXPECT_TRUE(result.warnings.empty());

  // One segment per allocated section, nothing for the headers.
  ASSERT_EQ(image.segments.size(), 3u);
  const auto* text = FindSegment(image, ".text");
  const auto* data = FindSegment(image, ".data");
  const auto* bss = FindSegment(image, ".bss");
  ASSERT_TRUE(text && data && bss);
  EXPECT_EQ(text->segment_class, SegmentClass::Code);
  EXPECT_TRUE(text->executable);
  EXPECT_EQ(data->segment_class, SegmentClass::Data);
  EXPECT_FALSE(data->executable);
  EXPECT_EQ(bss->segment_class, SegmentClass::Bss);
  EXPECT_EQ(data->bytes.size(), 4u);
  EXPECT_EQ(data->size, 4u);
  EXPECT_TRUE(bss->bytes.empty());
  EXPECT_EQ(bss->size, 64u);

  const auto* start = FindSymbol(image, "_start");
  const auto* helper = FindSymbol(image, "helper");
  const auto* value = FindSymbol(image, "value");
  ASSERT_TRUE(start && helper && value);
  // The entry point is the address of _start, compared as an optional against a plain value.
  EXPECT_EQ(image.entry, start->address);
  EXPECT_FALSE(start->is_function);                // no type given in the source
  EXPECT_EQ(FindSymbol(image, "start"), nullptr);  // _start names the entry point
  EXPECT_TRUE(helper->is_function);
  EXPECT_FALSE(value->is_function);
  EXPECT_NE(FindSymbol(image, "buf"), nullptr);  // local, in .bss
  // _end points one past .bss, outside every segment; the file name symbol
  // is not an address.
  EXPECT_EQ(FindSymbol(image, "_end"), nullptr);
  EXPECT_EQ(FindSymbol(image, "elf.asm"), nullptr);

  EXPECT_EQ(BytesAt(image, helper->address, 3), support::Hex("31 C0 C3"));
  EXPECT_EQ(BytesAt(image, value->address, 4), support::Hex("44 33 22 11"));
  EXPECT_EQ(BytesAt(image, start->address, 1), support::Hex("E8"));

  const auto offset = wb::FileOffsetOf(image, helper->address);
  ASSERT_TRUE(offset);
  EXPECT_EQ(file.at(*offset), 0x31);
  // Within .text, file offsets and addresses advance together, so the offset is text's file offset
  // plus the distance from text's start.
  EXPECT_EQ(*offset - text->file_offset, helper->address - text->start);
  // .bss bytes and addresses outside the image have no file offset.
  EXPECT_FALSE(wb::FileOffsetOf(image, value->address + 4));
  EXPECT_FALSE(wb::FileOffsetOf(image, 0x10));
}

TEST(PeLoader, LoadsHeaderSectionsEntryExportsAndBytes) {
  const auto& file = samples::Pe();
  const LoadResult result = LoadImage(file, std::nullopt);
  ASSERT_TRUE(result.ok) << result.error;
  ExpectSound(result, file);
  const Image& image = result.image;
  EXPECT_EQ(image.format, ImageFormat::Pe32);
  EXPECT_TRUE(result.warnings.empty());

  const auto* header = FindSegment(image, "HEADER");
  const auto* text = FindSegment(image, ".text");
  const auto* data = FindSegment(image, ".data");
  ASSERT_TRUE(header && text && data);
  // The headers are mapped as a data segment at the image base 0x400000, holding the file's first
  // bytes.
  EXPECT_EQ(header->start, 0x400000u);
  EXPECT_EQ(BytesAt(image, 0x400000, 2), support::Hex("4D 5A"));
  EXPECT_EQ(text->start, 0x401000u);
  const auto* bss = FindSegment(image, ".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(text->segment_class, SegmentClass::Code);
  EXPECT_TRUE(text->executable);
  EXPECT_EQ(data->segment_class, SegmentClass::Data);
  EXPECT_EQ(header->segment_class, SegmentClass::Data);
  EXPECT_FALSE(header->executable);
  EXPECT_EQ(bss->segment_class, SegmentClass::Bss);
  EXPECT_TRUE(bss->bytes.empty());
  // The file pads .text to 0x200 bytes; only VirtualSize bytes are mapped.
  EXPECT_EQ(text->bytes.size(), text->size);
  EXPECT_LT(text->size, 0x200u);

  EXPECT_EQ(image.entry, 0x401000u);
  const auto* start = FindSymbol(image, "start");
  const auto* helper = FindSymbol(image, "helper");
  const auto* value = FindSymbol(image, "value");
  ASSERT_TRUE(start && helper && value);
  EXPECT_EQ(start->address, 0x401000u);
  EXPECT_TRUE(helper->is_function);
  EXPECT_FALSE(value->is_function);
  EXPECT_EQ(BytesAt(image, helper->address, 3), support::Hex("31 C0 C3"));
  EXPECT_EQ(BytesAt(image, value->address, 4), support::Hex("44 33 22 11"));

  const auto offset = wb::FileOffsetOf(image, helper->address);
  ASSERT_TRUE(offset);
  // Offset of helper is .text's file offset plus its distance from .text's start at 0x401000.
  EXPECT_EQ(*offset, text->file_offset + (helper->address - 0x401000u));
  EXPECT_EQ(file.at(*offset), 0x31);
}

// The export directory's file offset and its fields, for the tests that
// damage it.
struct ExportTable {
  size_t directory;  // file offset
  // rva and size are the export data directory entry, relative to the image base 0x400000.
  uint32_t rva, size;
  size_t functions;  // file offset of AddressOfFunctions
};

// Reads the export directory entry at offsets 96 and 100 of the optional header, and maps its RVA
// to a file offset through a load of the file; offset 28 inside the directory holds the
// AddressOfFunctions RVA. It dereferences both offsets, so the file must load and both tables must
// lie in file bytes.
ExportTable FindExports(const std::vector<uint8_t>& file) {
  const Image image = LoadImage(file, std::nullopt).image;
  const size_t optional = Get32(file, 0x3C) + 24;
  ExportTable t{};
  t.rva = Get32(file, optional + 96);
  t.size = Get32(file, optional + 100);
  t.directory = *wb::FileOffsetOf(image, 0x400000 + t.rva);
  t.functions = *wb::FileOffsetOf(image, 0x400000 + Get32(file, t.directory + 28));
  return t;
}

TEST(PeLoader, SkipsForwardersAndSurvivesADamagedExportTable) {
  const ExportTable exports = FindExports(samples::Pe());
  {
    // Every function pointing into the export directory is a forwarder.
    auto file = samples::Pe();
    // rva+8 falls inside the export directory's own range, so all three function entries are
    // written as forwarders, and the test expects none of them to name a symbol.
    for (int i = 0; i < 3; ++i) Put32(file, exports.functions + 4 * i, exports.rva + 8);
    const LoadResult result = LoadImage(file, std::nullopt);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(OnlyStart(result.image));
  }
  {
    // A name count far past the tables: the names there are kept, the rest
    // reported, the image still loads.
    auto file = samples::Pe();
    // Offset 24 of the export directory holds the name count; 0x7FFFFFFF runs far past the name
    // tables.
    Put32(file, exports.directory + 24, 0x7FFFFFFF);
    const LoadResult result = LoadImage(file, std::nullopt);
    ASSERT_TRUE(result.ok) << result.error;
    ExpectSound(result, file);
    ASSERT_FALSE(result.warnings.empty());
    EXPECT_THAT(result.warnings.back(), HasSubstr("export"));
    EXPECT_NE(FindSymbol(result.image, "helper"), nullptr);
  }
  {
    // A directory outside every section.
    auto file = samples::Pe();
    // The export directory RVA itself is moved to 0x00F00000, which the test expects no section to
    // cover; exactly one warning is allowed.
    Put32(file, Get32(file, 0x3C) + 24 + 96, 0x00F00000);
    const LoadResult result = LoadImage(file, std::nullopt);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(OnlyStart(result.image));
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_THAT(result.warnings[0], HasSubstr("export directory lies outside the file"));
  }
}

TEST(RawLoader, PlacesTheWholeFileAtTheBase) {
  const auto bytes = support::Hex("55 89 E5 C3");
  const LoadResult result = LoadImage(bytes, 0x1000);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.image.segments.size(), 1u);
  const auto& s = result.image.segments[0];
  // A raw load gives a single executable segment named seg000 covering the whole file, with the
  // entry at the base.
  EXPECT_EQ(s.name, "seg000");
  EXPECT_EQ(s.start, 0x1000u);
  EXPECT_EQ(s.size, 4u);
  EXPECT_EQ(s.bytes, bytes);
  EXPECT_TRUE(s.executable);
  EXPECT_EQ(result.image.entry, 0x1000u);
  // Offsets are address minus base: 0x1003 - 0x1000 = 3; 0x1004 is one past the four bytes and
  // 0xFFF is below the base.
  EXPECT_EQ(wb::FileOffsetOf(result.image, 0x1003), 3u);
  EXPECT_FALSE(wb::FileOffsetOf(result.image, 0x1004));
  EXPECT_FALSE(wb::FileOffsetOf(result.image, 0xFFF));

  // Ending exactly at 4 GiB fits, but for the byte at 0xFFFFFFFF, which is
  // BADADDR to the host; one byte more does not fit.
  const LoadResult top = LoadImage(bytes, 0xFFFFFFFC);
  ASSERT_TRUE(top.ok) << top.error;
  EXPECT_EQ(top.image.segments.at(0).size, 3u);
  EXPECT_EQ(top.image.segments.at(0).bytes, support::Hex("55 89 E5"));
  ASSERT_EQ(top.warnings.size(), 1u);
  EXPECT_THAT(top.warnings[0], HasSubstr("0xFFFFFFFF"));
  const LoadResult wraps = LoadImage(bytes, 0xFFFFFFFD);
  EXPECT_FALSE(wraps.ok);
  EXPECT_THAT(wraps.error, HasSubstr("does not fit below 4 GiB"));
}

TEST(RawLoader, ForceRawLoadsAnyFormatAndRawNeedsABase) {
  // The third argument forces a raw load of a file the loader would otherwise read as ELF: the
  // whole file becomes the one segment.
  const LoadResult forced = LoadImage(samples::Elf(), 0x20000, true);
  ASSERT_TRUE(forced.ok) << forced.error;
  EXPECT_EQ(forced.image.format, ImageFormat::Raw);
  EXPECT_EQ(forced.image.segments.at(0).bytes, samples::Elf());

  // Input no format accepts needs a base, and forcing raw needs one as well, with the same
  // message.
  EXPECT_EQ(LoadImage(support::Hex("90 90"), std::nullopt).error, "a raw image needs --base");
  EXPECT_EQ(LoadImage(samples::Elf(), std::nullopt, true).error, "a raw image needs --base");
  // A DOS program without a PE header is not a PE file.
  auto dos = support::Hex("4D 5A");
  // Padded to 128 bytes with zeros, so only the first two bytes look like the start of a PE file.
  dos.resize(128, 0);
  EXPECT_EQ(LoadImage(dos, std::nullopt).error, "a raw image needs --base");
  // An empty file is reported as such whether or not a base is given.
  EXPECT_EQ(LoadImage({}, 0x1000).error, "the file is empty");
  EXPECT_EQ(LoadImage({}, std::nullopt).error, "the file is empty");
}

TEST(LoadImageFile, ReadsTheFileAndNamesAMissingOne) {
  const LoadResult result = wb::LoadImageFile(samples::ElfPath(), std::nullopt);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.image.format, ImageFormat::Elf32);

  const LoadResult missing = wb::LoadImageFile("/nonexistent/dravlen/file", 0x1000);
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.error, HasSubstr("cannot open /nonexistent/dravlen/file"));

  support::TempDir dir;
  // A folder path gets its own message rather than a generic read failure.
  EXPECT_EQ(wb::LoadImageFile(dir.Path(), 0x1000).error,
            "cannot read " + dir.Path() + ": it is a folder");
}

// One damaged header field per case, and the error it must give.
struct Damage {
  // what names the case in failure messages; pe picks the sample; apply rewrites a copy in place;
  // error is the exact message expected.
  const char* what;
  bool pe;
  void (*apply)(std::vector<uint8_t>& file);
  const char* error;
};

// Removes the ELF section table, so that the program headers give the
// segments.
void NoSections(std::vector<uint8_t>& f) {
  // Zeroes e_shnum at offset 48 of the ELF32 header; the section headers stay in the file but none
  // are counted.
  Put16(f, 48, 0);
}

// The file offset of the header of the ELF section called name.
size_t ElfSection(const std::vector<uint8_t>& f, const std::string& name) {
  // e_shoff is read from offset 32 and e_shstrndx from 50; the sh_offset (at +16) of that 40-byte
  // header is where section names are stored, and each header's first word is an offset into them.
  const size_t shoff = Get32(f, 32);
  const size_t strings = Get32(f, shoff + 40 * Get16(f, 50) + 16);
  for (size_t i = 0; i < Get16(f, 48); ++i) {
    const size_t header = shoff + 40 * i;
    // Reads without bounds checks, so it is meant for samples whose section table is intact; when
    // no name matches the test fails and 0 is returned.
    if (std::string(reinterpret_cast<const char*>(f.data() + strings + Get32(f, header))) == name) {
      return header;
    }
  }
  ADD_FAILURE() << "no section " << name;
  return 0;
}

size_t PeOptional(const std::vector<uint8_t>& f) {
  // The word at 0x3C gives the offset of the PE signature; 4 signature bytes and the 20-byte COFF
  // header put the optional header 24 bytes further.
  return Get32(f, 0x3C) + 24;
}
size_t PeSections(const std::vector<uint8_t>& f) {
  // The section table follows the optional header, whose size is read at offset 20 from the
  // signature.
  return PeOptional(f) + Get16(f, Get32(f, 0x3C) + 20);
}

// Each case changes one header field of a fresh sample copy and names the exact error the load
// must give.
const Damage kDamages[] = {
    {"ELF64 class", false, [](auto& f) { f[4] = 2; },
     "ELF64 files are not supported: this workbench handles 32-bit x86"},
    {"big-endian", false, [](auto& f) { f[5] = 2; },
     "big-endian ELF files are not supported: this workbench handles 32-bit x86"},
    {"x86-64 machine", false, [](auto& f) { Put16(f, 18, 62); },
     "ELF files for x86-64 are not supported: this workbench handles 32-bit x86"},
    {"e_phoff past the end", false, [](auto& f) { Put32(f, 28, 0xFFFFFFF0); },
     "truncated ELF program header table"},
    {"huge e_phnum", false, [](auto& f) { Put16(f, 44, 0xFFFF); },
     "too many ELF program headers (65535, at most 4096)"},
    {"e_phnum past the file", false, [](auto& f) { Put16(f, 44, 4000); },
     "truncated ELF program header table"},
    {"no program headers", false, [](auto& f) { Put16(f, 44, 0); },
     "the ELF file has no program headers"},
    {"small e_phentsize", false, [](auto& f) { Put16(f, 42, 8); }, "bad ELF program header size 8"},
    {"p_offset past the end", false,
     [](auto& f) {
       // Without a section count the program headers give the segments, so their damage reaches
       // the error; program headers are 32 bytes each and the second one is LOAD1.
       NoSections(f);
       Put32(f, Get32(f, 28) + 32 + 4, 0x7FFFFF00);
     },
     "segment LOAD1 lies outside the file"},
    {"p_filesz past the end", false,
     [](auto& f) {
       NoSections(f);
       // +16 is p_filesz and +20 p_memsz, both set to 0x100000 so the file range runs past the end
       // while memory still covers it.
       Put32(f, Get32(f, 28) + 32 + 16, 0x100000);
       Put32(f, Get32(f, 28) + 32 + 20, 0x100000);
     },
     "segment LOAD1 lies outside the file"},
    {"segment wraps", false,
     [](auto& f) {
       NoSections(f);
       // p_vaddr at +8 set to 0xFFFFFFF8 leaves only 8 bytes below 4 GiB, fewer than the segment
       // needs.
       Put32(f, Get32(f, 28) + 32 + 8, 0xFFFFFFF8);
     },
     "segment LOAD1 wraps past the end of the 32-bit address space"},
    {"huge p_memsz", false,
     [](auto& f) {
       NoSections(f);
       // p_memsz 0x20000000 is 536870912 bytes, over the 256 MiB limit quoted in the message.
       Put32(f, Get32(f, 28) + 32 + 20, 0x20000000);
     },
     "segment LOAD1 is too large (536870912 bytes, at most 256 MiB)"},
    {"PE32+ magic", true, [](auto& f) { Put16(f, PeOptional(f), 0x20B); },
     "PE32+ files are not supported: this workbench handles 32-bit x86"},
    {"x86-64 machine", true, [](auto& f) { Put16(f, Get32(f, 0x3C) + 4, 0x8664); },
     "PE files for x86-64 are not supported: this workbench handles 32-bit x86"},
    {"unknown machine", true, [](auto& f) { Put16(f, Get32(f, 0x3C) + 4, 0x1234); },
     "PE files for machine 0x1234 are not supported: this workbench handles 32-bit x86"},
    {"unknown magic", true, [](auto& f) { Put16(f, PeOptional(f), 0x107); },
     "unknown PE optional header magic 0x107"},
    {"tiny optional header", true, [](auto& f) { Put16(f, Get32(f, 0x3C) + 20, 64); },
     "truncated PE optional header"},
    {"huge NumberOfSections", true, [](auto& f) { Put16(f, Get32(f, 0x3C) + 6, 0xFFFF); },
     "too many PE sections (65535, at most 4096)"},
    {"section table past the end", true, [](auto& f) { Put16(f, Get32(f, 0x3C) + 6, 4000); },
     "truncated PE section table"},
    {"section pointer past the end", true,
     [](auto& f) { Put32(f, PeSections(f) + 20, 0x7FFFFF00); },
     "section .text lies outside the file"},
    {"section size past the end", true,
     [](auto& f) {
       // In a 40-byte PE section header +8 is VirtualSize and +16 SizeOfRawData; raising both
       // keeps the mapped size matching the file size that runs off the end.
       Put32(f, PeSections(f) + 8, 0x100000);
       Put32(f, PeSections(f) + 16, 0x100000);
     },
     "section .text lies outside the file"},
    {"section starts past 4 GiB", true, [](auto& f) { Put32(f, PeSections(f) + 12, 0xFFFFF000); },
     "section .text wraps past the end of the 32-bit address space"},
    {"section ends past 4 GiB", true, [](auto& f) { Put32(f, PeSections(f) + 12, 0xFFBFFFF0); },
     "section .text wraps past the end of the 32-bit address space"},
};

// No base is passed, so an unrecognized file cannot fall back to a raw load and hide the expected
// error.
TEST(Loaders, DamagedHeadersGiveAClearError) {
  for (const Damage& damage : kDamages) {
    auto file = damage.pe ? samples::Pe() : samples::Elf();
    damage.apply(file);
    const LoadResult result = LoadImage(file, std::nullopt);
    EXPECT_FALSE(result.ok) << damage.what;
    EXPECT_EQ(result.error, damage.error) << damage.what;
  }
  EXPECT_THAT(LoadImage(samples::ElfObject(), std::nullopt).error,
              HasSubstr("ELF object files are not supported"));
}

// Where a prefix of the file stops holding what the load needs: the end of
// the last file bytes of a segment (and of the headers that lead to them).
uint64_t NeededLength(const Image& image) {
  // The largest file_offset + bytes.size() over all segments; with the headers before the segment
  // bytes, no shorter prefix can hold every segment's bytes.
  uint64_t needed = 0;
  for (const auto& s : image.segments) needed = std::max(needed, s.file_offset + s.bytes.size());
  return needed;
}

TEST(Loaders, EveryTruncationFailsCleanlyUntilTheSegmentsAreWhole) {
  for (const auto* sample : {&samples::Elf(), &samples::Pe()}) {
    const uint64_t needed = NeededLength(LoadImage(*sample, std::nullopt).image);
    // Every prefix from the empty file up to one byte short of the whole sample is loaded.
    for (size_t length = 0; length < sample->size(); ++length) {
      const std::vector<uint8_t> prefix(sample->begin(), sample->begin() + length);
      const LoadResult result = LoadImage(prefix, std::nullopt);
      ExpectSound(result, prefix);
      // Exactly the prefixes holding all segment file bytes must load; every shorter one must
      // fail, and all must be sound.
      EXPECT_EQ(result.ok, length >= needed) << "length " << length << ": " << result.error;
      // Past the segments, a cut of an ELF file loses its section headers,
      // which come last: the symbols are gone, and a warning says so.
      if (result.ok && sample == &samples::Elf()) {
        EXPECT_FALSE(result.warnings.empty()) << "length " << length;
        EXPECT_TRUE(OnlyStart(result.image)) << "length " << length;
      }
    }
  }
}

TEST(Loaders, AnyOneDamagedHeaderByteKeepsTheImageSound) {
  for (const auto* sample : {&samples::Elf(), &samples::Pe()}) {
    // The first 0x240 bytes, or the whole sample if it is shorter, each set to three values in
    // turn.
    const size_t header = std::min<size_t>(sample->size(), 0x240);
    for (size_t at = 0; at < header; ++at) {
      for (uint8_t value : {0x00, 0x7F, 0xFF}) {
        auto file = *sample;
        file[at] = value;
        // A base is given, so a file whose signature was damaged may load as raw; whatever the
        // result, it must still be sound.
        ExpectSound(LoadImage(file, 0x1000), file);
      }
    }
  }
}

TEST(Loaders, OverlappingSegmentIsDroppedWithAWarning) {
  auto file = samples::Elf();
  // Move .data onto .text.
  Put32(file, ElfSection(file, ".data") + 12, Get32(file, ElfSection(file, ".text") + 12));
  const LoadResult result = LoadImage(file, std::nullopt);
  ASSERT_TRUE(result.ok) << result.error;
  ExpectSound(result, file);  // no two segments overlap
  // The earlier segment stays whole: the code is still there.
  const auto* text = FindSegment(result.image, ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->executable);
  EXPECT_EQ(BytesAt(result.image, text->start, 1), support::Hex("E8"));
  // Exactly one segment, the later .data, is dropped compared with the unmodified sample.
  EXPECT_EQ(result.image.segments.size() + 1,
            LoadImage(samples::Elf(), std::nullopt).image.segments.size());
  ASSERT_FALSE(result.warnings.empty());
  EXPECT_THAT(result.warnings[0], HasSubstr("overlaps .text at"));
}

TEST(Loaders, SegmentsWithoutFileBytesIgnoreTheirFileOffset) {
  // .data given no file bytes and a file offset far past the end: it loads
  // as zero-filled memory. In an ELF file that is a section of type NOBITS,
  // or, without a section table, a program header with no file bytes.
  auto elf = samples::Elf();
  // sh_type at +4 and sh_offset at +16 of the .data section header.
  Put32(elf, ElfSection(elf, ".data") + 4, 8);  // SHT_NOBITS
  Put32(elf, ElfSection(elf, ".data") + 16, 0x7FFFFF00);
  auto elf_program = samples::Elf();
  NoSections(elf_program);
  // The third 32-byte program header, which the loader names LOAD2; p_offset at +4 goes far past
  // the end and p_filesz at +16 becomes 0.
  const size_t data_phdr = Get32(elf_program, 28) + 2 * 32;
  Put32(elf_program, data_phdr + 4, 0x7FFFFF00);
  Put32(elf_program, data_phdr + 16, 0);
  auto pe = samples::Pe();
  // The second 40-byte PE section header: SizeOfRawData at +16 becomes 0 and PointerToRawData at
  // +20 goes past the end.
  const size_t data_section = PeSections(pe) + 40;
  Put32(pe, data_section + 16, 0);
  Put32(pe, data_section + 20, 0x7FFFFF00);
  for (const auto* file : {&elf, &elf_program, &pe}) {
    const LoadResult result = LoadImage(*file, std::nullopt);
    ASSERT_TRUE(result.ok) << result.error;
    ExpectSound(result, *file);
    // Without a section table the segment takes the program-header name LOAD2.
    const auto* data = FindSegment(result.image, file == &elf_program ? "LOAD2" : ".data");
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->bytes.empty());
    // At least the 4 bytes of .data; LOAD2 also spans .bss.
    EXPECT_GE(data->size, 4u);
    EXPECT_FALSE(wb::FileOffsetOf(result.image, data->start));
  }
}

TEST(ElfLoader, WithoutASectionTableTheProgramHeadersGiveTheSegments) {
  auto file = samples::Elf();
  NoSections(file);
  const LoadResult result = LoadImage(file, std::nullopt);
  ASSERT_TRUE(result.ok) << result.error;
  ExpectSound(result, file);
  EXPECT_TRUE(result.warnings.empty());
  // Headers, code, and .data with .bss behind it, as the system maps them.
  std::vector<std::pair<std::string, SegmentClass>> segments;
  for (const auto& s : result.image.segments) segments.emplace_back(s.name, s.segment_class);
  EXPECT_THAT(segments, ::testing::ElementsAre(::testing::Pair("LOAD0", SegmentClass::Data),
                                               ::testing::Pair("LOAD1", SegmentClass::Code),
                                               ::testing::Pair("LOAD2", SegmentClass::Data)));
  // The data program header covers .data's 4 bytes followed by .bss's 64, so one segment of 68
  // bytes.
  EXPECT_EQ(result.image.segments[2].size, 4u + 64u);
  // No symbols are left, so "start" names the entry point.
  ASSERT_EQ(result.image.symbols.size(), 1u);
  EXPECT_EQ(result.image.symbols[0].name, "start");
  EXPECT_EQ(result.image.symbols[0].address, result.image.entry);
  // The start symbol made for the entry is a function, unlike _start in the sample, which has no
  // type.
  EXPECT_TRUE(result.image.symbols[0].is_function);
}

// A section table that is there but cannot be used as it stands is
// reported, and the program headers give the segments (named after the
// sections that start in them), so the code can still be disassembled.
TEST(ElfLoader, ADamagedSectionTableFallsBackToTheProgramHeaders) {
  struct Case {
    const char* what;
    // In the section header, +16 is sh_offset, +20 sh_size and +12 sh_addr.
    size_t field;  // offset in the header of .text
    uint32_t value;
    const char* reason;
  } cases[] = {
      {"offset past the end", 16, 0x7FFFFF00, "section .text lies outside the file"},
      {"size past the end", 20, 0x100000, "section .text lies outside the file"},
      {"wraps", 12, 0xFFFFFFFC, "section .text wraps past the end of the 32-bit address space"},
      {"huge", 20, 0x20000000, "section .text is too large"},
  };
  for (const Case& c : cases) {
    auto file = samples::Elf();
    Put32(file, ElfSection(file, ".text") + c.field, c.value);
    const LoadResult result = LoadImage(file, std::nullopt);
    ASSERT_TRUE(result.ok) << c.what << ": " << result.error;
    ExpectSound(result, file);
    EXPECT_THAT(result.warnings,
                ::testing::Contains(
                    HasSubstr(std::string("the ELF section table is damaged (") + c.reason + ")")))
        << c.what;
    EXPECT_TRUE(
        std::any_of(result.image.segments.begin(), result.image.segments.end(),
                    [](const auto& seg) { return seg.segment_class == SegmentClass::Code; }))
        << c.what;
    // The entry's first byte still comes from the right file position after the fallback.
    EXPECT_EQ(BytesAt(result.image, *result.image.entry, 1), support::Hex("E8")) << c.what;
  }
}

TEST(PeLoader, LongSectionNameComesFromTheStringTable) {
  auto file = samples::Pe();
  const size_t coff = Get32(file, 0x3C) + 4;
  // The COFF string table follows the symbol table: PointerToSymbolTable (at +8) plus
  // NumberOfSymbols (at +12) times 18 bytes per symbol.
  const size_t strings = Get32(file, coff + 8) + Get32(file, coff + 12) * 18;
  ASSERT_NE(Get32(file, coff + 8), 0u) << "the sample keeps its COFF symbols";
  const std::string name = "my_long_section_name";
  // The table's first word is its size in bytes, counting itself, so the name and its NUL must fit
  // after those 4 bytes.
  ASSERT_GE(Get32(file, strings), 4 + name.size() + 1);
  std::copy(name.begin(), name.end() + 1, file.begin() + strings + 4);  // with its NUL
  const size_t data_section = PeSections(file) + 40;
  std::fill_n(file.begin() + data_section, 8, 0);
  // A section name of "/4" refers to the string at offset 4 of the string table, where the name
  // was just written.
  file[data_section] = '/';
  file[data_section + 1] = '4';
  const LoadResult result = LoadImage(file, std::nullopt);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_NE(FindSegment(result.image, name), nullptr);
}

TEST(ElfLoader, BadSymbolNamesAreSkippedAndCounted) {
  auto file = samples::Elf();
  const size_t shoff = Get32(file, 32);
  const uint16_t shnum = Get16(file, 48);
  for (uint16_t i = 0; i < shnum; ++i) {
    const size_t header = shoff + 40u * i;
    // Only symbol tables are changed; the section type is at +4 of each 40-byte header.
    if (Get32(file, header + 4) != 2) continue;  // SHT_SYMTAB
    // Point the first named symbol's name past the string table.
    const size_t symtab = Get32(file, header + 16);
    for (size_t sym = symtab + 16;; sym += 16) {
      if (Get32(file, sym) != 0 && Get32(file, sym + 4) != 0) {
        Put32(file, sym, 0x7FFFFFFF);
        break;
      }
    }
  }
  const LoadResult result = LoadImage(file, std::nullopt);
  ASSERT_TRUE(result.ok) << result.error;
  // Exactly one warning, counting the one skipped symbol.
  EXPECT_THAT(result.warnings,
              ::testing::ElementsAre(HasSubstr("1 symbols of section .symtab have a bad name")));
  // The damaged one is the first, a local: the global symbols are all there.
  EXPECT_NE(FindSymbol(result.image, "helper"), nullptr);
  EXPECT_NE(FindSymbol(result.image, "value"), nullptr);
  EXPECT_NE(FindSymbol(result.image, "_start"), nullptr);
}

// The symbol rules every format shares, on the builder that applies them.
TEST(ImageBuilder, OneSymbolPerAddressAndOneAddressPerName) {
  wb::detail::ImageBuilder builder(ImageFormat::Elf32);
  wb::ImageSegment segment;
  segment.start = 0x1000;
  segment.size = 0x100;
  segment.segment_class = SegmentClass::Code;
  // Only the class is set here; the image's copy of the segment is expected to be executable from
  // it.
  ASSERT_TRUE(builder.AddSegment(segment));
  builder.SetEntry(0x1000);
  builder.AddSymbol(0x1010, "f", false);
  builder.AddSymbol(0x1010, "f_alias", true);  // second name: dropped, but a function
  builder.AddSymbol(0x1020, "f", false);       // a local of another file
  builder.AddSymbol(0x1030, "f", false);
  builder.AddSymbol(0x1040, "f_1", false);  // the suffix already given: the next one
  builder.AddSymbol(0x1050, "bad name\x01", false);
  builder.AddSymbol(0x2000, "outside", false);
  // Traced through the calls above: 0x1010 keeps "f" and takes the function flag of the dropped
  // alias; the next two "f" become f_1 and f_2; "f_1" at 0x1040 is taken, so it becomes f_1_1; the
  // space and the 0x01 byte become underscores; 0x2000 is outside the segment and is dropped;
  // "start" is added for the entry, last.
  const LoadResult result = builder.Finish();
  ASSERT_TRUE(result.ok) << result.error;
  std::vector<std::tuple<uint32_t, std::string, bool>> symbols;
  for (const auto& s : result.image.symbols) symbols.emplace_back(s.address, s.name, s.is_function);
  EXPECT_THAT(symbols, ::testing::ElementsAre(std::make_tuple(0x1010u, "f", true),
                                              std::make_tuple(0x1020u, "f_1", false),
                                              std::make_tuple(0x1030u, "f_2", false),
                                              std::make_tuple(0x1040u, "f_1_1", false),
                                              std::make_tuple(0x1050u, "bad_name_", false),
                                              std::make_tuple(0x1000u, "start", true)));
  EXPECT_TRUE(segment.segment_class == SegmentClass::Code && result.image.segments[0].executable);
}

TEST(PeLoader, NamesEveryImportSlotByNameOrOrdinal) {
  const auto& file = samples::PeImports();
  const LoadResult result = LoadImage(file, std::nullopt);
  ASSERT_TRUE(result.ok) << result.error;
  ExpectSound(result, file);
  EXPECT_TRUE(result.warnings.empty());
  // The code is FF 15 <slot> twice: the slots its calls go through.
  const uint32_t entry = *result.image.entry;
  // Two 6-byte indirect calls: FF 15 and a 4-byte little-endian slot address, so the slots are
  // read at offsets 2 and 8.
  const auto code = BytesAt(result.image, entry, 12);
  ASSERT_EQ(code.size(), 12u);
  auto slot = [&](size_t at) {
    return uint32_t{code[at]} | uint32_t{code[at + 1]} << 8 | uint32_t{code[at + 2]} << 16 |
           uint32_t{code[at + 3]} << 24;
  };
  const auto* named = FindSymbol(result.image, "Named");
  // The import by ordinal is expected under the name tiny_7.
  const auto* ordinal = FindSymbol(result.image, "tiny_7");
  ASSERT_TRUE(named && ordinal);
  EXPECT_EQ(named->address, slot(2));
  EXPECT_EQ(ordinal->address, slot(8));
  EXPECT_FALSE(named->is_function);  // a slot holds an address, not code
  // Nothing exports the entry point: "start" names it.
  const auto* start = FindSymbol(result.image, "start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->address, entry);
}

TEST(PeLoader, ADamagedImportTableLosesOnlyNames) {
  const auto& sample = samples::PeImports();
  const size_t optional = Get32(sample, 0x3C) + 24;
  // The import directory RVA is at offset 104 of the optional header; descriptor is its file
  // offset, found through a load of the unmodified sample.
  const uint32_t directory = Get32(sample, optional + 104);
  const Image image = LoadImage(sample, std::nullopt).image;
  const size_t descriptor = *wb::FileOffsetOf(image, 0x400000 + directory);
  struct Case {
    const char* what;
    void (*apply)(std::vector<uint8_t>& f, size_t descriptor, size_t optional);
    const char* warning;
  } cases[] = {
      {"directory outside", [](auto& f, size_t, size_t o) { Put32(f, o + 104, 0x7FFFFFF0); },
       "the PE import directory runs out of the file"},
      {"dll name outside", [](auto& f, size_t d, size_t) { Put32(f, d + 12, 0x7FFFFFF0); },
       "the PE import table is damaged: 1 imports were left unnamed"},
      {"lookup table outside", [](auto& f, size_t d, size_t) { Put32(f, d, 0x7FFFFFF0); },
       "the PE import table is damaged: 1 imports were left unnamed"},
  };
  for (const Case& c : cases) {
    auto file = sample;
    c.apply(file, descriptor, optional);
    const LoadResult result = LoadImage(file, std::nullopt);
    ASSERT_TRUE(result.ok) << c.what << ": " << result.error;
    ExpectSound(result, file);
    EXPECT_THAT(result.warnings, ::testing::Contains(HasSubstr(c.warning))) << c.what;
    // In every case the load still succeeds and only the imported names are lost.
    EXPECT_EQ(FindSymbol(result.image, "Named"), nullptr) << c.what;
  }
}

}  // namespace
