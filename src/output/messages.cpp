#include "output/messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "host/callui.h"
#include "host/kernel.h"
#include "output/limits.h"
#include "output/options.h"

namespace dravlen {

// Requests that carry an argument list pass a pointer to it, so that the list
// crosses the variadic callui on every platform.
void ShowMessage(const char* format, ...) {
  va_list va;
  va_start(va, format);
  callui(ui_msg, format, &va);
  va_end(va);
}

void ShowWarning(const char* format, ...) {
  va_list va;
  va_start(va, format);
  callui(ui_mbox, mbox_warning, format, &va);
  va_end(va);
}

void ShowWaitBox(const char* format, ...) {
  va_list va;
  va_start(va, format);
  callui(ui_mbox, mbox_wait, format, &va);
  va_end(va);
}

void HideWaitBox() {
  callui(ui_mbox, mbox_hide);
}

bool IsCancelled() {
  return callui(ui_wasbreak) != 0;
}

int AskForm(const char* form, ...) {
  va_list va;
  va_start(va, form);
  auto answer = callui(ui_form, form, &va);
  va_end(va);
  return static_cast<int>(answer);
}

void AppendToLog(const char* text) {
  // O_APPEND moves to the end before every write; others may append at the
  // same time, as the log is shared for writing. The name is the log itself
  // or nothing: a symbolic link is not followed (it might lead to any file
  // of the user's), and a FIFO or device is not written (O_NONBLOCK keeps
  // a FIFO without a reader from blocking the open).
  int fd = ::open("dravlen.log",
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  const char* p = text;
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void DebugLine(const char* format, ...) {
  if (!SwitchSet(DebugMode)) return;
  va_list va;
  va_start(va, format);
  if (SwitchSet(WriteLog)) {
    char line[kTextBufferSize];
    qvsnprintf(line, sizeof line, format, va);
    AppendToLog(line);
  } else {
    callui(ui_msg, format, &va);
  }
  va_end(va);
}

void DebugText(const char* line) {
  if (!SwitchSet(DebugMode)) return;
  if (SwitchSet(WriteLog)) {
    AppendToLog(line);
  } else {
    ShowMessage("%s", line);
  }
}

}  // namespace dravlen
