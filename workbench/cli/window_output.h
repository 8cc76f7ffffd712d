// The output window's text on its way to a file.
//
// On a terminal every message is written and flushed at once, as the user
// watches. Anywhere else (a pipe, a file) the text is gathered and written in
// blocks of kWindowBlockSize: the same bytes in the same order, with one write
// system call per block instead of one per message line (a range run over a
// large input says hundreds of thousands of lines). Whoever shows something
// that must come after the text (a warning box, a form, a wait box, the
// command's own report) flushes it first, and so does the end of the window.
//
// Ctrl-C or SIGTERM that ends the program must not lose the text either. The
// signal handler calls FlushBeforeSignal, which writes the gathered text with
// write(2) when no write of the window is under way. When the signal came in
// the middle of one (the gathered bytes or the position being changed), it
// only notes the signal; the write finishes, and then raises the signal again
// itself, so the handler runs a second time at a safe point. The handler must
// run on the thread that writes the window: other threads block the signals
// (see EndingSignalsBlocked).
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace cli {

// Large enough that a long run makes few write calls, small enough to leave
// the text of a crash's last moments little behind.
constexpr size_t kWindowBlockSize = 64 * 1024;

class WindowOutput {
 public:
  // Text for file is gathered when file is not a terminal (buffered is then
  // true), written at once otherwise.
  explicit WindowOutput(std::FILE* file);
  // Flushes.
  ~WindowOutput();
  WindowOutput(const WindowOutput&) = delete;
  WindowOutput& operator=(const WindowOutput&) = delete;

  void Write(std::string_view text);
  // Writes what was gathered. A failure on standard output is noted for the
  // end of the command (FinishStandardOutput); the text is dropped then.
  void Flush();
  bool buffered() const { return buffered_; }

  // For the handler of a signal that ends the program; async-signal-safe.
  // True when the gathered text is out (or there is none); false when a
  // write of the window was interrupted: the signal is raised again once
  // that write is done, and the handler should return.
  static bool FlushBeforeSignal(int signal_number);

 private:
  void Begin();
  void End();
  // write(2) of every byte, again after a signal or a short write.
  bool WriteOut(const char* data, size_t size);

  std::FILE* file_;
  int fd_;
  bool buffered_;
  bool failed_ = false;  // a write failed: the rest of the text is dropped
  std::unique_ptr<char[]> block_;
  size_t used_ = 0;
  std::atomic<bool> writing_{false};
};

// While alive, SIGINT and SIGTERM are blocked in the calling thread; a
// thread started meanwhile (the spinner's) keeps them blocked for good, so
// that the handler never runs on it.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked();
  ~EndingSignalsBlocked();
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace cli
