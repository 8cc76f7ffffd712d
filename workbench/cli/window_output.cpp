/*
 * Gathers text for a non-terminal file in one block and writes it with write(2), or passes it
 * straight through on a terminal. The most recently made buffered window is registered in g_window
 * so that a signal handler can reach it. Write and Flush wrap their changes in Begin/End, which
 * set writing_. FlushBeforeSignal defers when writing_ is set, and End raises the deferred signal
 * again once the block is consistent. A failed write sets failed_, and every later write is then
 * dropped.
 */
#include "window_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standard_output.h"

namespace cli {
namespace {

// The window the signal handler flushes: the one made last, while it lives.
std::atomic<WindowOutput*> g_window{nullptr};
// A signal that came in during a write of the window, 0 if none.
std::atomic<int> g_deferred_signal{0};

static_assert(std::atomic<WindowOutput*>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler reads these");

}  // namespace

WindowOutput::WindowOutput(std::FILE* file)
    : file_(file), fd_(fileno(file)), buffered_(fd_ >= 0 && !isatty(fd_)) {
  if (!buffered_) return;
  block_ = std::make_unique<char[]>(kWindowBlockSize);
  // Whatever the stream still holds goes before the window's text.
  std::fflush(file_);
  // Only buffered windows register, since an unbuffered one holds nothing to flush.
  g_window.store(this);
}

WindowOutput::~WindowOutput() {
  Flush();
  WindowOutput* self = this;
  // compare_exchange clears g_window only if it still points here, so a later window's
  // registration survives.
  g_window.compare_exchange_strong(self, nullptr);
}

void WindowOutput::Write(std::string_view text) {
  if (!buffered_) {
    WriteAndFlush(file_, text);
    return;
  }
  Begin();
  // Text that does not fit the space left sends out the block first. With 60000 of 65536 bytes
  // used, an 8000-byte text flushes 60000 and then starts a new block.
  if (text.size() > kWindowBlockSize - used_) {
    WriteOut(block_.get(), used_);
    used_ = 0;
  }
  // Text at least a block long is written directly, not copied.
  if (text.size() >= kWindowBlockSize) {
    WriteOut(text.data(), text.size());
  } else {
    std::memcpy(block_.get() + used_, text.data(), text.size());
    used_ += text.size();
  }
  End();
}

void WindowOutput::Flush() {
  if (!buffered_ || used_ == 0) return;
  Begin();
  WriteOut(block_.get(), used_);
  used_ = 0;
  End();
}

void WindowOutput::Begin() {
  writing_.store(true);
}

void WindowOutput::End() {
  writing_.store(false);
  // exchange both reads and clears the deferred signal, so it is raised once.
  if (const int signal_number = g_deferred_signal.exchange(0); signal_number != 0) {
    raise(signal_number);
  }
}

bool WindowOutput::WriteOut(const char* data, size_t size) {
  while (size > 0 && !failed_) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure, reported as EIO.
    if (n <= 0) {
      failed_ = true;
      NoteWriteFailure(file_, n < 0 ? errno : EIO);
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return !failed_;
}

bool WindowOutput::FlushBeforeSignal(int signal_number) {
  WindowOutput* window = g_window.load();
  if (window == nullptr) return true;
  if (window->writing_.load()) {
    g_deferred_signal.store(signal_number);
    return false;
  }
  // The handler may interrupt code that reads errno, so errno is put back afterwards.
  const int saved_errno = errno;
  const char* data = window->block_.get();
  size_t size = window->used_;
  while (size > 0 && !window->failed_) {
    const ssize_t n = ::write(window->fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= static_cast<size_t>(n);
  }
  // used_ is cleared even after a partial write, so a later Flush does not write the block again.
  window->used_ = 0;
  errno = saved_errno;
  return true;
}

EndingSignalsBlocked::EndingSignalsBlocked() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  // Threads created while this is alive inherit the blocked mask.
  pthread_sigmask(SIG_BLOCK, &ending, &old_);
}

EndingSignalsBlocked::~EndingSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace cli
