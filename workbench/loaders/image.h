// What a loader makes of an input file: segments, entry point and symbols,
// with the file offset of every byte that came from the file. Independent of
// the kernel: the front end puts an Image into the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/file_stamp.h"

namespace wb {

enum class ImageFormat { Raw, Elf32, Pe32 };

// What a segment holds, from the file's own flags: instructions, data with
// bytes from the file, or memory the program starts with zero-filled (.bss),
// which has no bytes in the file.
enum class SegmentClass : uint8_t { Code, Data, Bss };

struct ImageSegment {
  uint32_t start = 0;  // first address
  uint32_t size = 0;   // size in memory
  std::string name;
  std::vector<uint8_t> bytes;  // the bytes that come from the file (<= size)
  uint64_t file_offset = 0;    // file offset of bytes[0]
  bool executable = false;     // the same as segment_class == Code
  SegmentClass segment_class = SegmentClass::Data;
};

struct ImageSymbol {
  uint32_t address = 0;
  std::string name;
  bool is_function = false;
};

struct Image {
  ImageFormat format = ImageFormat::Raw;
  std::vector<ImageSegment> segments;
  std::optional<uint32_t> entry;
  std::vector<ImageSymbol> symbols;
  // The file as LoadImageFile read it (hashed on the way, so that nobody
  // reads it again to identify it); size 0 and no digest from LoadImage.
  uint64_t file_size = 0;
  std::string file_sha256;  // 64 lower-case hex digits
  // The file's stamp while it was read, when it can stand for these bytes.
  std::optional<files::FileStamp> file_stamp;
};

struct LoadResult {
  bool ok = false;
  std::string error;  // names the problem when !ok
  Image image;
  // Parts of the file that were skipped while the load still succeeded (a
  // damaged symbol table, an overlapping segment, symbols past the limit);
  // worth showing to the user.
  std::vector<std::string> warnings;
};

// Detects the format (ELF32 i386, PE32 i386, else raw). raw_base places a raw
// image (required for raw; ignored for the others). force_raw skips detection.
// ELF: one segment per allocated section, named after it (".text", ".bss");
// from the program headers ("LOAD<n>") only when the file has no usable
// section table. Symbols from .symtab and .dynsym, PLT stubs named after the
// function their relocation imports. PE: a "HEADER" segment with the headers,
// then one segment per section; symbols from the export table, and every
// import address table slot named after its function. ELF and PE: "start"
// names the entry point unless a symbol does. Raw: one executable segment
// "seg000", no names.
// Every address has at most one symbol (the first one the file gives), and
// no two addresses share a name: a name met again gets a suffix ("_1").
// Limits on counts and sizes are in loaders/limits.h.
LoadResult LoadImage(const std::vector<uint8_t>& file, std::optional<uint32_t> raw_base,
                     bool force_raw = false);
LoadResult LoadImageFile(const std::string& path, std::optional<uint32_t> raw_base,
                         bool force_raw = false);

// The file offset of an address, when the byte there came from the file.
std::optional<uint64_t> FileOffsetOf(const Image& image, uint32_t address);

}  // namespace wb
