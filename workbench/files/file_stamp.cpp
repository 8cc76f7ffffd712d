#include "files/file_stamp.h"

#include <time.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace wb::files {
namespace {

int64_t Nanoseconds(const struct timespec& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::string FileStamp::Text() const {
  char text[128];
  std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64,
                device, inode, size, modified_ns, changed_ns);
  return text;
}

std::optional<FileStamp> FileStamp::FromText(const std::string& text) {
  // As Text writes it: five numbers, one space between each. (Not through
  // sscanf: its first use alone took a good part of opening a database.)
  FileStamp s;
  const char* at = text.data();
  const char* const end = at + text.size();
  const auto number = [&](auto* value, bool last) {
    const auto [next, error] = std::from_chars(at, end, *value);
    if (error != std::errc() || next == at) return false;
    at = next;
    if (last) return at == end;
    if (at == end || *at != ' ') return false;
    ++at;
    return true;
  };
  if (!number(&s.device, false) || !number(&s.inode, false) || !number(&s.size, false) ||
      !number(&s.modified_ns, false) || !number(&s.changed_ns, true)) {
    return std::nullopt;
  }
  return s;
}

FileStamp StampOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          static_cast<uint64_t>(info.st_size), Nanoseconds(info.st_mtim),
          Nanoseconds(info.st_ctim)};
}

std::optional<FileStamp> StampOfPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return StampOf(info);
}

FileWatch::FileWatch(int fd, int64_t settled_ns) : fd_(fd), settled_ns_(settled_ns) {
  struct timespec now {};
  struct stat info {};
  ok_ = ::clock_gettime(CLOCK_REALTIME, &now) == 0 && ::fstat(fd, &info) == 0;
  started_ns_ = Nanoseconds(now);
  before_ = StampOf(info);
}

std::optional<FileStamp> FileWatch::Stamp() const {
  struct stat info {};
  if (!ok_ || ::fstat(fd_, &info) != 0 || StampOf(info) != before_) return std::nullopt;
  // A change in the last ticks before the read could be followed by one
  // during the read that leaves the same times.
  if (before_.changed_ns > started_ns_ - settled_ns_ ||
      before_.modified_ns > started_ns_ - settled_ns_) {
    return std::nullopt;
  }
  return before_;
}

}  // namespace wb::files
