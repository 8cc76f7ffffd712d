#include "workspace.h"

#include <fmt/format.h>
#include <filesystem>

#include "dravhost/database.h"

namespace cli {
namespace {

dravhost::SegmentClass KernelClass(wb::SegmentClass segment_class) {
  switch (segment_class) {
    case wb::SegmentClass::Code:
      return dravhost::SegmentClass::Code;
    case wb::SegmentClass::Bss:
      return dravhost::SegmentClass::Bss;
    case wb::SegmentClass::Data:
      break;
  }
  return dravhost::SegmentClass::Data;
}

}  // namespace

std::string DefaultInstallDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().parent_path().string();
}

bool InDatabase(ea_t start, ea_t end) {
  for (const dravhost::Segment& segment : dravhost::Segments()) {
    if (segment.start < end && start < segment.end) return true;
  }
  return false;
}

bool FillDatabase(const wb::Image& image, std::string* error) {
  dravhost::NewDatabase();
  for (const wb::ImageSegment& segment : image.segments) {
    if (!dravhost::AddSegment(segment.start, segment.size, segment.name, segment.bytes,
                              KernelClass(segment.segment_class))) {
      *error = fmt::format("segment {} at 0x{:X} ({} bytes) overlaps another or wraps around",
                           segment.name, segment.start, segment.size);
      dravhost::NewDatabase();
      return false;
    }
  }
  for (const wb::ImageSymbol& symbol : image.symbols) {
    if (!symbol.name.empty()) dravhost::SetName(symbol.address, symbol.name);
  }
  if (image.entry) dravhost::AddEntryPoint(*image.entry);
  std::vector<ea_t> starts;
  if (image.entry) starts.push_back(*image.entry);
  for (const wb::ImageSymbol& symbol : image.symbols) {
    if (symbol.is_function) starts.push_back(symbol.address);
  }
  if (image.format == wb::ImageFormat::Raw) {
    // A raw image keeps the plain descent it always had.
    for (const wb::ImageSymbol& symbol : image.symbols) {
      if (symbol.is_function) dravhost::QueueCode(symbol.address);
    }
    autoWait();
  } else {
    dravhost::AnalyseProgram(starts);
  }
  return true;
}

OpenedBinary OpenBinary(const std::string& path, std::optional<uint32_t> raw_base, bool force_raw) {
  OpenedBinary opened;
  wb::LoadResult loaded = wb::LoadImageFile(path, raw_base, force_raw);
  if (!loaded.ok) {
    opened.error = loaded.error.find(path) != std::string::npos
                       ? loaded.error
                       : fmt::format("cannot open {}: {}", path, loaded.error);
    return opened;
  }
  opened.warnings = std::move(loaded.warnings);
  opened.image = std::move(loaded.image);
  std::string error;
  if (!FillDatabase(opened.image, &error)) {
    opened.error = fmt::format("cannot open {}: {}", path, error);
    return opened;
  }
  opened.ok = true;
  return opened;
}

}  // namespace cli
