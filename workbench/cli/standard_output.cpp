/*
 * Remembers the first failed write to standard output with its errno, so the command reports it
 * once, at the end, and exits with an output status.
 */
#include "standard_output.h"

#include <cerrno>
#include <cstring>

#include "exit_codes.h"

namespace cli {
namespace {

int g_stdout_errno = 0;  // of the first failed write; 0: none seen

void NoteFailure(std::FILE* file) {
  NoteWriteFailure(file, errno);
}

}  // namespace

void NoteWriteFailure(std::FILE* file, int error) {
  // Other files are ignored; an errno of 0 becomes EIO so the failure still counts.
  if (file == stdout && g_stdout_errno == 0) g_stdout_errno = error != 0 ? error : EIO;
}

void WriteAndFlush(std::FILE* file, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0) {
    NoteFailure(file);
  }
}

int FinishStandardOutput(int code) {
  errno = 0;
  // ferror also catches earlier failed writes that bypassed WriteAndFlush.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) NoteFailure(stdout);
  if (g_stdout_errno == 0) return code;
  std::fprintf(stderr, "dravlen: cannot write standard output: %s\n",
               std::strerror(g_stdout_errno));
  return code == kExitOk ? kExitOutput : code;
}

}  // namespace cli
