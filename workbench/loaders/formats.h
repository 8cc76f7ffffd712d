// Internal to the loaders: the per-format entry points and the helpers they
// share. Users include image.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "loaders/image.h"

namespace wb::detail {

// True when the file starts like the format (a quick look, no validation).
bool LooksLikeElf(const std::vector<uint8_t>& file);
bool LooksLikePe(const std::vector<uint8_t>& file);

LoadResult LoadElf32(const std::vector<uint8_t>& file);
LoadResult LoadPe32(const std::vector<uint8_t>& file);

// "0x8048000"
std::string HexText(uint64_t value);

// Collects segments, symbols and warnings while a loader runs, applying the
// rules every format shares: segments of size 0 are skipped, a segment that
// overlaps an earlier one is dropped with a warning (the database refuses
// overlapping segments), the total size is bounded, and a segment is
// executable exactly when its class is Code. Symbols outside every segment
// are skipped; an address keeps the first symbol given for it (a later one
// only adds that it is a function); a name already used at another address
// gets the first free suffix "_1", "_2", ...; characters outside printable
// ASCII become "_" (a name is shown in one-line listings and typed on the
// command line); at most kMaxSymbols are kept.
class ImageBuilder {
 public:
  explicit ImageBuilder(ImageFormat format) { result_.image.format = format; }

  // False (with the error set) when the segment breaks a limit or wraps past
  // 2^32. A segment that is merely skipped returns true.
  bool AddSegment(ImageSegment segment);
  void AddSymbol(uint32_t address, std::string name, bool is_function);
  // Sets the entry point, dropped with a warning when no segment holds it.
  void SetEntry(uint64_t address);
  // Whether some symbol names the address.
  bool HasSymbolAt(uint32_t address) const { return symbol_at_.count(address) != 0; }
  void Warn(std::string text) { result_.warnings.push_back(std::move(text)); }
  LoadResult Fail(std::string error);

  const ImageSegment* SegmentAt(uint32_t address) const;
  // The file bytes [address, address + count) when one segment holds them
  // all, else nullptr.
  const uint8_t* FileBytesAt(uint32_t address, uint64_t count) const;
  // The NUL-terminated string at address within one segment's file bytes,
  // at most max_length characters.
  std::optional<std::string> FileStringAt(uint32_t address, size_t max_length) const;
  const Image& image() const { return result_.image; }
  // Finishes the load: "start" names the entry point of an ELF or PE file
  // when no symbol does; a warning for symbols past the limit; fails when no
  // segment was loaded.
  LoadResult Finish();

 private:
  // What the file calls its parts, for messages.
  std::string Kind() const {
    return result_.image.format == ImageFormat::Pe32 ? "section" : "segment";
  }

  LoadResult result_;
  uint64_t total_size_ = 0;
  uint64_t name_bytes_ = 0;
  size_t symbols_over_limit_ = 0;
  std::map<uint32_t, size_t> segment_by_start_;           // segments never overlap
  std::unordered_map<uint32_t, size_t> symbol_at_;        // address -> index in symbols
  std::unordered_map<std::string, uint32_t> used_names_;  // name -> next suffix to try
};

}  // namespace wb::detail
