// Limits on what the loaders accept. An input file is hostile: a header can
// claim any count or size, so every count and size read from a file is
// checked against these before it is used to allocate or loop. Each limit
// says what happens past it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wb::limits {

// LoadImageFile reads the whole file; a larger file is refused with an error.
// Nothing past this can be mapped anyway (see kMaxImageSize).
inline constexpr uint64_t kMaxFileSize = uint64_t{1} << 30;

// ELF program headers or PE sections in one file. Real files have a few
// dozen (Windows itself stops at 96 sections); past this the load fails.
inline constexpr uint32_t kMaxSegments = 4096;

// Memory size of one segment. Bytes without a value cost nothing to keep (the
// kernel stores even pages as one value), but a header claiming gigabytes for
// one segment is damage more likely than a program, and every byte with a
// value or a changed flag still costs memory; a larger segment fails the load.
inline constexpr uint64_t kMaxSegmentSize = uint64_t{256} << 20;

// Memory size of all segments together, for the same reason; past it the
// load fails.
inline constexpr uint64_t kMaxImageSize = uint64_t{1} << 30;

// Symbols kept from one file (ELF .symtab and .dynsym together, PE exports).
// Further symbols are skipped and a warning says how many.
inline constexpr size_t kMaxSymbols = 1'000'000;

// PE import address table slots read from one file. Descriptors may share
// their tables, so a small file could otherwise ask for the same million
// slots again and again; further slots are skipped with a warning.
inline constexpr size_t kMaxImportSlots = 1'000'000;

// Characters in all symbol names together. Names may overlap in the file
// (each suffix of a long string is a name), so a small file could otherwise
// ask for gigabytes of names. Further symbols are skipped with a warning.
inline constexpr uint64_t kMaxSymbolNameBytes = uint64_t{64} << 20;

// Length of a symbol or section name. A symbol whose name has no end within
// this many bytes is skipped (counted in a warning); a longer section name
// is cut to this length.
inline constexpr size_t kMaxNameLength = 4096;

}  // namespace wb::limits
