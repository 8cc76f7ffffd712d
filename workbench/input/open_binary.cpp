/*
 * Turns an input file into the open database. LoadBinary reads the file into an Image without
 * touching the database. FillDatabase then replaces the database with one built from that image:
 * its segments, symbol names and entry point, followed by the initial analysis. OpenBinary chains
 * the two steps and prefixes any failure with the path.
 */
#include "input/open_binary.h"

#include <fmt/format.h>

#include "dravhost/database.h"

namespace wb {
namespace {

// Data, and any value the switch does not list, falls through to the kernel's Data class.
dravhost::SegmentClass KernelClass(SegmentClass segment_class) {
  switch (segment_class) {
    case SegmentClass::Code:
      return dravhost::SegmentClass::Code;
    case SegmentClass::Bss:
      return dravhost::SegmentClass::Bss;
    case SegmentClass::Data:
      break;
  }
  return dravhost::SegmentClass::Data;
}

}  // namespace

bool InDatabase(ea_t start, ea_t end) {
  for (const dravhost::Segment& segment : dravhost::Segments()) {
    // Half-open ranges overlap when each starts before the other ends: [0x1000,0x2000) meets
    // [0x1FFF,0x3000) but not [0x2000,0x3000).
    if (segment.start < end && start < segment.end) return true;
  }
  return false;
}

bool FillDatabase(Image image, std::string* error) {
  dravhost::NewDatabase();
  for (ImageSegment& segment : image.segments) {
    if (!dravhost::AddSegment(segment.start, segment.size, segment.name, std::move(segment.bytes),
                              KernelClass(segment.segment_class))) {
      *error = fmt::format("segment {} at 0x{:X} ({} bytes) overlaps another or wraps around",
                           segment.name, segment.start, segment.size);
      // Drops the segments added so far, so a failure leaves an empty database rather than a
      // partial one.
      dravhost::NewDatabase();
      return false;
    }
  }
  for (const ImageSymbol& symbol : image.symbols) {
    if (!symbol.name.empty()) dravhost::SetName(symbol.address, symbol.name);
  }
  if (image.entry) dravhost::AddEntryPoint(*image.entry);
  std::vector<ea_t> starts;
  if (image.entry) starts.push_back(*image.entry);
  for (const ImageSymbol& symbol : image.symbols) {
    if (symbol.is_function) starts.push_back(symbol.address);
  }
  // AddEntryPoint already queued the entry point. A raw image adds its function symbols to that
  // queue and autoWait drains it. Other formats hand every start to AnalyseProgram instead.
  if (image.format == ImageFormat::Raw) {
    // A raw image keeps the plain descent it always had.
    for (const ImageSymbol& symbol : image.symbols) {
      if (symbol.is_function) dravhost::QueueCode(symbol.address);
    }
    autoWait();
  } else {
    dravhost::AnalyseProgram(starts);
  }
  return true;
}

OpenedBinary LoadBinary(const std::string& path, std::optional<uint32_t> raw_base, bool force_raw) {
  OpenedBinary opened;
  LoadResult loaded = LoadImageFile(path, raw_base, force_raw);
  if (!loaded.ok) {
    // A loader error that already names the file is kept as it is; any other error gets the path
    // prefixed.
    opened.error = loaded.error.find(path) != std::string::npos
                       ? loaded.error
                       : fmt::format("cannot open {}: {}", path, loaded.error);
    return opened;
  }
  opened.warnings = std::move(loaded.warnings);
  opened.image = std::move(loaded.image);
  opened.ok = true;
  return opened;
}

OpenedBinary OpenBinary(const std::string& path, std::optional<uint32_t> raw_base, bool force_raw) {
  OpenedBinary opened = LoadBinary(path, raw_base, force_raw);
  if (!opened.ok) return opened;
  std::string error;
  // The image is moved in, so its bytes are not held twice.
  if (!FillDatabase(std::move(opened.image), &error)) {
    opened.ok = false;
    opened.error = fmt::format("cannot open {}: {}", path, error);
  }
  return opened;
}

}  // namespace wb
