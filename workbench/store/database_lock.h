// One process at a time per database file.
//
// A process that will write a database holds an advisory lock (flock) on a
// lock file beside it ("sample.exe.dravdb" -> "sample.exe.dravdb.lock") from
// before it reads the database until it exits, and keeps its process id in
// that file so that a second process can say who holds it. The lock goes with
// the process (also when it is killed); the lock file stays, empty of meaning
// once nobody holds it. Locking a separate file rather than the database
// itself keeps the lock across the rename of a first save.
#pragma once

#include <string>

namespace wb::store {

class DatabaseLock {
 public:
  DatabaseLock() = default;
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;

  // Takes the lock of the database at db_path. When another process holds
  // it: with wait, blocks until it is free; without, fails at once with an
  // error naming the holder. In a folder where the lock file cannot be made
  // (missing, read-only) nobody can save, and it succeeds without a lock.
  bool Acquire(const std::string& db_path, bool wait, std::string* error);
  void Release();
  bool held() const { return fd_ >= 0; }

  static std::string LockPath(const std::string& db_path);

 private:
  int fd_ = -1;
};

}  // namespace wb::store
