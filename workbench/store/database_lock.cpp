#include "store/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace wb::store {
namespace {

// The process id written by the holder, or "" when the file holds none.
std::string HolderOf(int fd) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return {};
  std::string pid(text, static_cast<size_t>(got));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

}  // namespace

DatabaseLock::~DatabaseLock() {
  Release();
}

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string DatabaseLock::LockPath(const std::string& db_path) {
  return db_path + ".lock";
}

bool DatabaseLock::Acquire(const std::string& db_path, bool wait, std::string* error) {
  Release();
  const std::string path = LockPath(db_path);
  // O_NOFOLLOW: a symlink planted at the lock's place must not make us
  // truncate whatever it points at.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == ENOENT || errno == ENOTDIR)) {
    // A folder that cannot take the lock file cannot take a save's journal
    // either, so no process can write the database there: nothing to guard.
    // The command reports the place when it comes to saving.
    return true;
  }
  if (fd < 0) {
    *error = db_path + ": cannot make the lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0 && errno == EWOULDBLOCK && wait) {
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const std::string holder = HolderOf(fd);
      *error = db_path + " is in use by another dravlen process" +
               (holder.empty() ? std::string() : " (pid " + holder + ")") +
               "; wait for it to end, or give --wait";
    } else {
      *error = db_path + ": cannot lock " + path + ": " + std::strerror(err);
    }
    close(fd);
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // The process id is only for the message of a process that finds the
  // lock taken; failing to write it changes nothing else.
  if (ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t wrote = pwrite(fd, pid.data(), pid.size(), 0);
  }
  fd_ = fd;
  return true;
}

void DatabaseLock::Release() {
  if (fd_ < 0) return;
  // Closing the last descriptor drops the flock.
  close(fd_);
  fd_ = -1;
}

}  // namespace wb::store
