#include "files/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace wb::files {
namespace {

std::string CannotWrite(const std::string& path, const std::string& why) {
  return "cannot write " + path + ": " + why;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string FolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// Whether the effective user may write path (root may write almost anything).
bool MayWrite(const std::string& path, int how) {
  return faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0;
}

mode_t DefaultMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The file that writing path reaches: the end of its links when it exists.
std::string Resolve(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

// What stands in the way of writing path, the folder aside.
std::string FileProblem(const std::string& path) {
  if (path.empty()) return "cannot write a file without a name";
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0) {
    if (errno != ENOENT) return CannotWrite(path, std::strerror(errno));
    const std::string folder = FolderOf(path);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return CannotWrite(path, "there is no folder " + folder);
    }
    if (!MayWrite(folder, W_OK | X_OK)) return CannotWrite(path, std::strerror(errno));
    return "";
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return CannotWrite(path, errno == ENOENT ? "it is a link to a file that does not exist"
                                             : std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return CannotWrite(path, std::string("it is ") + KindOf(info.st_mode) +
                                 ", not a regular file; nothing was written to it");
  }
  if (!MayWrite(path, W_OK)) return CannotWrite(path, std::strerror(errno));
  return "";
}

}  // namespace

std::string AppendProblem(const std::string& path) {
  return FileProblem(path);
}

std::string OutputProblem(const std::string& path) {
  if (std::string problem = FileProblem(path); !problem.empty()) return problem;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "";  // a new file: its folder was checked
  // The new file is made beside the old one and renamed over it.
  const std::string folder = FolderOf(Resolve(path));
  if (!MayWrite(folder, W_OK | X_OK)) {
    return CannotWrite(path, std::string(std::strerror(errno)) + " (the folder " + folder + ")");
  }
  return "";
}

OutputFile::~OutputFile() {
  Discard();
}

void OutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

bool OutputFile::Open(const std::string& path, std::string* error, std::optional<mode_t> mode) {
  Discard();
  path_ = path;
  write_errno_ = 0;
  owner_.reset();
  if (std::string problem = OutputProblem(path); !problem.empty()) {
    *error = std::move(problem);
    return false;
  }
  target_ = Resolve(path);
  struct stat old {};
  const bool replacing = stat(target_.c_str(), &old) == 0;
  mode_ = mode ? *mode : replacing ? (old.st_mode & 07777) : DefaultMode();
  if (replacing && (old.st_uid != geteuid() || old.st_gid != getegid())) {
    owner_ = std::pair(old.st_uid, old.st_gid);
  }
  // A hidden name in the target's folder, so the rename stays in one file
  // system and never crosses a folder the user did not name.
  std::string hidden = ".";
  hidden += std::filesystem::path(target_).filename().string();
  hidden += ".XXXXXX";
  temporary_ = (std::filesystem::path(FolderOf(target_)) / hidden).string();
  fd_ = mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    temporary_.clear();
    *error = CannotWrite(path, std::strerror(errno));
    return false;
  }
  return true;
}

void OutputFile::Write(std::string_view data) {
  while (!data.empty() && write_errno_ == 0 && fd_ >= 0) {
    const ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      write_errno_ = put < 0 ? errno : EIO;
      return;
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
}

bool OutputFile::Commit(std::string* error) {
  auto fail = [&](int code) {
    Discard();
    *error = CannotWrite(path_, std::strerror(code));
    return false;
  };
  if (fd_ < 0) return fail(EBADF);
  if (write_errno_ != 0) return fail(write_errno_);
  // The owner can be given back only by root; anybody else keeps the file
  // as their own, as an editor saving it would.
  if (owner_) (void)!fchown(fd_, owner_->first, owner_->second);
  if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0) return fail(errno);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return fail(errno);
  // The target may have been swapped for something else since Open.
  struct stat now {};
  if (lstat(target_.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
    Discard();
    *error = CannotWrite(path_, std::string("it is ") + KindOf(now.st_mode) +
                                    ", not a regular file; nothing was written to it");
    return false;
  }
  if (rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
  temporary_.clear();
  // The rename itself lasts only once the folder is on the disk.
  const int folder = open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)!fsync(folder);
    close(folder);
  }
  return true;
}

bool WriteOutputFile(const std::string& path, std::string_view data, std::string* error,
                     std::optional<mode_t> mode) {
  OutputFile file;
  if (!file.Open(path, error, mode)) return false;
  file.Write(data);
  return file.Commit(error);
}

}  // namespace wb::files
