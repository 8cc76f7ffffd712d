// Format detection, the raw loader, and the rules all loaders share.
#include "loaders/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "files/file_stamp.h"
#include "files/sha256.h"
#include "loaders/formats.h"
#include "loaders/limits.h"

namespace wb {
namespace detail {

// Formats in uppercase hex with a "0x" prefix, for example 134512640 becomes "0x8048000"; 24
// characters hold "0x", sixteen digits and the NUL.
std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

namespace {
// Rounds down to whole MiB, so 1.5 MiB reads "1 MiB".
std::string MiB(uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}
}  // namespace

// The checks run in a fixed order: empty, wrap, trim at 4 GiB, size, overlap, then the running
// total. A segment skipped for overlapping is never counted in the total.
bool ImageBuilder::AddSegment(ImageSegment segment) {
  if (segment.size == 0) return true;
  segment.executable = segment.segment_class == SegmentClass::Code;
  // Computed in 64 bits so that start 0xFFFFF000 with size 0x2000 gives 0x100001000 and is caught,
  // instead of wrapping to 0x1000.
  const uint64_t end = uint64_t{segment.start} + segment.size;
  if (end > (uint64_t{1} << 32)) {
    result_.error = Kind() + " " + segment.name + " wraps past the end of the 32-bit address space";
    return false;
  }
  if (end == (uint64_t{1} << 32)) {
    // A segment may end at 4 GiB, but its last byte's address, 0xFFFFFFFF,
    // is the host's BADADDR ("no address"): that byte is left out.
    --segment.size;
    // The file bytes can be shorter than the size when the tail is uninitialised, so they are cut
    // only when they would reach the dropped byte.
    if (segment.bytes.size() > segment.size) segment.bytes.resize(segment.size);
    Warn(Kind() + " " + segment.name +
         " ends at 4 GiB: its last byte, at 0xFFFFFFFF (the "
         "host's \"no address\"), is left out");
    // A one-byte segment at 0xFFFFFFFF becomes empty here and is skipped like any empty segment.
    if (segment.size == 0) return true;
  }
  if (segment.size > limits::kMaxSegmentSize) {
    result_.error = Kind() + " " + segment.name + " is too large (" + std::to_string(segment.size) +
                    " bytes, at most " + MiB(limits::kMaxSegmentSize) + ")";
    return false;
  }
  // Only the nearest segments on either side can overlap.
  auto after = segment_by_start_.lower_bound(segment.start);
  const ImageSegment* other = nullptr;
  // The first segment starting at or after the new start overlaps when it begins before the new
  // end. For example, a new [0x1000, 0x2000) against an existing segment at 0x1800.
  if (after != segment_by_start_.end() && after->first < end) {
    other = &result_.image.segments[after->second];
  } else if (after != segment_by_start_.begin()) {
    const ImageSegment& before = result_.image.segments[std::prev(after)->second];
    if (uint64_t{before.start} + before.size > segment.start) other = &before;
  }
  if (other != nullptr) {
    Warn(Kind() + " " + segment.name + " at " + HexText(segment.start) + " overlaps " +
         other->name + " at " + HexText(other->start) + " and was skipped");
    return true;
  }
  total_size_ += segment.size;
  if (total_size_ > limits::kMaxImageSize) {
    result_.error =
        "the segments are too large together (more than " + MiB(limits::kMaxImageSize) + ")";
    return false;
  }
  // The map keeps indices into segments. These stay valid because segments are only ever appended.
  segment_by_start_.emplace(segment.start, result_.image.segments.size());
  result_.image.segments.push_back(std::move(segment));
  return true;
}

// upper_bound finds the first start above the address, so its predecessor is the last segment
// starting at or below it. For a segment at 0x1000 of size 0x100, 0x10FF hits and 0x1100 misses.
const ImageSegment* ImageBuilder::SegmentAt(uint32_t address) const {
  auto after = segment_by_start_.upper_bound(address);
  if (after == segment_by_start_.begin()) return nullptr;
  const ImageSegment& segment = result_.image.segments[std::prev(after)->second];
  return address - segment.start < segment.size ? &segment : nullptr;
}

// Only the segment's file bytes are read. A string that runs into the uninitialised tail or the
// segment's end gives nothing, as does one longer than max_length. A NUL at the first byte gives
// "".
std::optional<std::string> ImageBuilder::FileStringAt(uint32_t address, size_t max_length) const {
  const ImageSegment* segment = SegmentAt(address);
  if (segment == nullptr) return std::nullopt;
  std::string out;
  for (uint64_t at = address - segment->start; at < segment->bytes.size(); ++at) {
    if (segment->bytes[at] == 0) return out;
    if (out.size() == max_length) return std::nullopt;
    out.push_back(static_cast<char>(segment->bytes[at]));
  }
  return std::nullopt;
}

// The test avoids adding skip and count. With 0x100 file bytes, skip 0xF0 and count 0x20: 0xF0 >
// 0xE0, so the result is nullptr.
const uint8_t* ImageBuilder::FileBytesAt(uint32_t address, uint64_t count) const {
  const ImageSegment* segment = SegmentAt(address);
  if (segment == nullptr) return nullptr;
  const uint64_t skip = address - segment->start;
  if (count > segment->bytes.size() || skip > segment->bytes.size() - count) return nullptr;
  return segment->bytes.data() + skip;
}

// An address that already has a symbol only gains the function flag. The limits are checked before
// the name is cleaned or suffixed.
void ImageBuilder::AddSymbol(uint32_t address, std::string name, bool is_function) {
  if (name.empty() || SegmentAt(address) == nullptr) return;
  if (auto known = symbol_at_.find(address); known != symbol_at_.end()) {
    if (is_function) result_.image.symbols[known->second].is_function = true;
    return;
  }
  if (result_.image.symbols.size() >= limits::kMaxSymbols ||
      name_bytes_ + name.size() > limits::kMaxSymbolNameBytes) {
    ++symbols_over_limit_;
    return;
  }
  for (char& c : name) {
    // Space, control characters and, whether char is signed or not, every byte above 0x7E are
    // replaced.
    if (c < '!' || c > '~') c = '_';
  }
  // The suffix counter of a name only grows, so many symbols of one name
  // cost one probe each rather than a search from "_1" every time.
  if (auto [used, fresh] = used_names_.try_emplace(name, 1); !fresh) {
    std::string unique;
    do {
      unique = name + "_" + std::to_string(used->second++);
    } while (used_names_.count(unique) != 0);
    // Generated names are registered too, so a later real "foo_1" becomes "foo_1_1".
    used_names_.emplace(unique, 1);
    name = std::move(unique);
  }
  name_bytes_ += name.size();
  symbol_at_.emplace(address, result_.image.symbols.size());
  result_.image.symbols.push_back(ImageSymbol{address, std::move(name), is_function});
}

// Takes 64 bits so that an entry point above 4 GiB is warned about rather than truncated into some
// other address.
void ImageBuilder::SetEntry(uint64_t address) {
  if (address > UINT32_MAX || SegmentAt(static_cast<uint32_t>(address)) == nullptr) {
    Warn("the entry point " + HexText(address) + " lies outside every segment and was ignored");
    return;
  }
  result_.image.entry = static_cast<uint32_t>(address);
}

// Returns a fresh result, so the segments, symbols and warnings gathered so far are not part of a
// failure.
LoadResult ImageBuilder::Fail(std::string error) {
  LoadResult failed;
  failed.error = std::move(error);
  return failed;
}

// An error left by AddSegment turns into a failure here. result_ is moved out at the end, so
// Finish is meant to be the builder's last call.
LoadResult ImageBuilder::Finish() {
  if (!result_.error.empty()) return Fail(result_.error);
  if (result_.image.segments.empty()) return Fail("the file has no loadable bytes");
  // A raw image gets its entry point but no "start" symbol. AddSymbol can still drop "start" when
  // the symbol limit is reached.
  const std::optional<uint32_t> entry = result_.image.entry;
  if (entry && result_.image.format != ImageFormat::Raw && !HasSymbolAt(*entry)) {
    AddSymbol(*entry, "start", true);
  }
  if (symbols_over_limit_ > 0) {
    Warn(std::to_string(symbols_over_limit_) + " symbols past the limit of " +
         std::to_string(limits::kMaxSymbols) + " symbols or " +
         std::to_string(limits::kMaxSymbolNameBytes >> 20) + " MiB of names were skipped");
  }
  result_.ok = true;
  return std::move(result_);
}

}  // namespace detail

namespace {

LoadResult LoadRaw(std::vector<uint8_t> file, std::optional<uint32_t> base) {
  LoadResult result;
  // An empty file is no image of any kind, with or without a base.
  if (file.empty()) {
    result.error = "the file is empty";
    return result;
  }
  if (!base) {
    result.error = "a raw image needs --base";
    return result;
  }
  // The bytes must fit below 2^32 from the base. At base 0xFFFFF000, 0x1000 bytes pass and
  // AddSegment then drops the last byte with a warning, while 0x1001 bytes fail.
  if (file.size() > (uint64_t{1} << 32) - *base) {
    result.error = "a raw image of " + std::to_string(file.size()) + " bytes at " +
                   detail::HexText(*base) + " does not fit below 4 GiB";
    return result;
  }
  detail::ImageBuilder builder(ImageFormat::Raw);
  ImageSegment segment;
  segment.start = *base;
  segment.size = static_cast<uint32_t>(file.size());
  segment.name = "seg000";
  segment.bytes = std::move(file);
  segment.file_offset = 0;
  // The whole raw file is classed as code, which AddSegment makes executable.
  segment.segment_class = SegmentClass::Code;
  if (!builder.AddSegment(std::move(segment))) return builder.Finish();
  builder.SetEntry(*base);
  return builder.Finish();
}

}  // namespace

// ELF is tried before PE by magic bytes only; force_raw skips both. The raw path copies the bytes
// from this reference.
LoadResult LoadImage(const std::vector<uint8_t>& file, std::optional<uint32_t> raw_base,
                     bool force_raw) {
  if (!force_raw) {
    if (detail::LooksLikeElf(file)) return detail::LoadElf32(file);
    if (detail::LooksLikePe(file)) return detail::LoadPe32(file);
  }
  return LoadRaw(file, raw_base);
}

LoadResult LoadImageFile(const std::string& path, std::optional<uint32_t> raw_base,
                         bool force_raw) {
  LoadResult result;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result.error = "cannot open " + path + ": " + std::strerror(errno);
    return result;
  }
  struct stat info {};
  // info starts zeroed, so if fstat fails, st_mode is 0 and the file is refused below as not
  // regular.
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    result.error = "cannot read " + path + ": it is a folder";
    return result;
  }
  // The input is read once, here, and hashed on the way: its database is
  // checked against that identity later, which a pipe or a device could not
  // give again. So only a regular file is an input.
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    result.error = "cannot read " + path +
                   ": not a regular file (a pipe, a device or a socket); copy its bytes into a "
                   "file and open that";
    return result;
  }
  std::vector<uint8_t> file;
  // The reservation is capped at one byte past the limit, so a huge st_size reserves no more than
  // the read loop can accept.
  file.reserve(static_cast<size_t>(std::min<uint64_t>(info.st_size, limits::kMaxFileSize + 1)));
  files::Sha256 hash;
  const files::FileWatch watch(fd);
  uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is simply retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.error = "cannot read " + path + ": " + std::strerror(errno);
      break;
    }
    if (got == 0) break;
    // The limit is checked before a chunk is hashed or kept, so the hash covers only the accepted
    // bytes.
    if (file.size() + static_cast<size_t>(got) > limits::kMaxFileSize) {
      result.error =
          path + " is too large (more than " + std::to_string(limits::kMaxFileSize >> 20) + " MiB)";
      break;
    }
    hash.Update(buffer, static_cast<size_t>(got));
    file.insert(file.end(), buffer, buffer + got);
  }
  // The stamp is taken while the descriptor is still open.
  const std::optional<files::FileStamp> stamp = watch.Stamp();
  close(fd);
  if (!result.error.empty()) return result;
  const uint64_t size = file.size();
  // A raw image takes the file's bytes as they are: moved, not copied.
  if (force_raw || !(detail::LooksLikeElf(file) || detail::LooksLikePe(file))) {
    result = LoadRaw(std::move(file), raw_base);
  } else {
    result = LoadImage(file, raw_base, force_raw);
  }
  // The file's size, hash and stamp are recorded only on a successful load.
  if (result.ok) {
    result.image.file_size = size;
    result.image.file_sha256 = hash.FinishHex();
    result.image.file_stamp = stamp;
  }
  return result;
}

// Only addresses backed by file bytes have an offset. For a segment at 0x8048000 with file_offset
// 0x1000, 0x8048010 maps to 0x1010, and its uninitialised tail maps to nothing.
std::optional<uint64_t> FileOffsetOf(const Image& image, uint32_t address) {
  for (const ImageSegment& segment : image.segments) {
    if (address >= segment.start && address - segment.start < segment.bytes.size()) {
      return segment.file_offset + (address - segment.start);
    }
  }
  return std::nullopt;
}

}  // namespace wb
