// What the file system says about a file (device, inode, size, modification
// and status-change times), to know that a file is still the one that was
// read and hashed without reading it again.
//
// A stamp only stands for the contents that were read when nothing changed
// the file while it was read, and when its last change lies far enough in
// the past that a change in the same tick of the file system's clock cannot
// hide behind an unchanged time: a file written at 10:00:00.001 and written
// again at 10:00:00.003, both in one tick, can keep its times and its size.
// So a FileWatch, started before the first read and asked after the last,
// gives a stamp only when both hold; otherwise the file must be hashed
// again the next time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace wb::files {

struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;  // st_mtim
  int64_t changed_ns = 0;   // st_ctim: any change, also to the inode (rename, chmod, touch)
  bool operator==(const FileStamp&) const = default;

  // "device inode size modified changed", decimal; FromText reads it back
  // (std::nullopt for anything else).
  std::string Text() const;
  static std::optional<FileStamp> FromText(const std::string& text);
};

FileStamp StampOf(const struct stat& info);

// The stamp of the file at path now; std::nullopt when it cannot be read.
std::optional<FileStamp> StampOfPath(const std::string& path);

// How long before a read a file must have last changed for its stamp to
// stand for what was read: several ticks of the coarsest clock a kernel
// stamps files with (10 ms), and the 2 s of FAT's modification times.
inline constexpr int64_t kSettledNs = 2'000'000'000;

class FileWatch {
 public:
  // Before the first read of fd. settled_ns: how long before now the file
  // must have last changed (tests ask for less).
  explicit FileWatch(int fd, int64_t settled_ns = kSettledNs);
  // After the last read: the stamp, when it can stand for what was read.
  std::optional<FileStamp> Stamp() const;

 private:
  int fd_;
  int64_t settled_ns_;
  bool ok_ = false;
  int64_t started_ns_ = 0;
  FileStamp before_;
};

}  // namespace wb::files
