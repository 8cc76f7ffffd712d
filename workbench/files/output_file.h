// Output files of the workbench, made whole or not at all.
//
// Every file the workbench writes for the user (an image, a listing, a
// graph, a .dif) goes through OutputFile: the bytes go into a hidden
// temporary file beside the target, which is synced, closed (each step
// checked) and then renamed over the target. A write that fails anywhere
// leaves the target as it was and removes the temporary file, so a full disk
// never leaves half a file behind, and nobody ever sees one being written.
//
// Only regular files are outputs. A name that leads to a device, a FIFO, a
// folder or a socket is refused before anything is written: renaming over a
// device node would replace it with a plain file, writing through it could
// block forever or reach the device. An existing file that the user may not
// write is refused too (renaming through a writable folder would otherwise
// replace somebody else's read-only file). A name that is a link writes the
// file the link leads to and leaves the link in place.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace wb::files {

// Why path cannot be written as an output file ("cannot write PATH: ..."),
// or empty when nothing stands in the way that can be seen before writing.
std::string OutputProblem(const std::string& path);

// The same for a file that is appended to in place (a rebuilt listing): a
// regular file the user may write, or a new one in a folder they may write.
std::string AppendProblem(const std::string& path);

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Checks path (OutputProblem) and opens the temporary file. The finished
  // file gets mode when given, else the mode of the file it replaces, else
  // 0666 less the umask. False with *error set when it cannot be written.
  bool Open(const std::string& path, std::string* error, std::optional<mode_t> mode = {});

  // The temporary file's descriptor, for a child process to write into.
  int fd() const { return fd_; }

  // Appends data; a failure is kept and reported by Commit.
  void Write(std::string_view data);

  // Syncs, closes and renames the file into place. False with *error set
  // (the target then is as it was before Open).
  bool Commit(std::string* error);

 private:
  void Discard();

  std::string path_;       // as the user named it, for messages
  std::string target_;     // the file the rename replaces (links followed)
  std::string temporary_;  // beside target_
  int fd_ = -1;
  int write_errno_ = 0;
  mode_t mode_ = 0;
  std::optional<std::pair<uid_t, gid_t>> owner_;  // of the file replaced
};

// Writes data as the whole of the file at path (see OutputFile).
bool WriteOutputFile(const std::string& path, std::string_view data, std::string* error,
                     std::optional<mode_t> mode = {});

}  // namespace wb::files
