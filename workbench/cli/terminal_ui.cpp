/*
 * Serves the host's user-interface calls on a terminal: module messages go through an output
 * window to standard output, warnings and questions go to standard error, forms are filled from
 * --answer values or by asking line by line, and a wait box becomes a spinner line redrawn by a
 * background thread. Ctrl-C, SIGTERM and a time limit reach the module only through atomic flags
 * that the signal handlers set and the cancel polls read. The mutex keeps the spinner thread's
 * redraws apart from messages and warnings. ShowWaitBox starts the spinner, and HideWaitBox or the
 * destructor stops and joins it.
 */
#include "terminal_ui.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "dravhost/database.h"
#include "dravhost/forms.h"
#include "standard_output.h"

namespace cli {
namespace {

// Shared with the signal handlers, hence plain lock-free atomics.
std::atomic<bool> g_cancelled{false};
std::atomic<bool> g_time_up{false};  // stays pressed through every later wait box
// True while a wait box is shown; only then does an interrupt press Cancel instead of ending the
// program.
std::atomic<bool> g_wait_visible{false};
bool g_stderr_is_terminal = false;  // set before the handler is installed

// Ctrl-C (SIGINT) and SIGTERM alike.
extern "C" void OnInterrupt(int signal_number) {
  // While a wait box is up, the first interrupt only presses Cancel and the module is left to stop
  // its own loop.
  if (g_wait_visible.load() && !g_cancelled.load()) {
    g_cancelled.store(true);
    return;
  }
  // A second press, or nothing to cancel: end the program as the signal
  // would, once the output window's text is out.
  if (!WindowOutput::FlushBeforeSignal(signal_number)) return;
  static const char kClear[] = "\r\033[K";
  if (g_stderr_is_terminal) (void)!write(STDERR_FILENO, kClear, sizeof kClear - 1);
  // Restoring the default action and raising again ends the process as the signal would, so the
  // parent sees death by that signal rather than an exit code.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

extern "C" void OnTimeLimit(int) {
  // Only sets the flag; nothing resets it, so every later poll counts as Cancel.
  g_time_up.store(true);
}

bool CancelPressed() {
  // An interrupt during a wait box and the time limit both count as Cancel.
  return g_cancelled.load() || g_time_up.load();
}

// Whether a text control asks for a file name ("File name", "Output file").
bool NamesAFile(const dravhost::FormItem& item) {
  std::string label = item.label;
  // Lowercasing lets "File name" and "Output FILE" both match; any label containing "file" counts.
  for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return label.find("file") != std::string::npos;
}

// Whether an address control says where the module starts ("Starting
// address"), rather than where it ends.
bool NamesAStart(const dravhost::FormItem& item) {
  std::string label = item.label;
  for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return label.find("start") != std::string::npos;
}

void WriteAll(std::FILE* file, const std::string& text) {
  WriteAndFlush(file, text);
}

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Labels as the form gives them may keep the spaces before their ':'.
std::string Label(const dravhost::FormItem& item) {
  // Spaces are trimmed at both ends, so "Starting address   " gives "Starting address"; an
  // all-space label gives "".
  const size_t first = item.label.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return item.label.substr(first, item.label.find_last_not_of(' ') - first + 1);
}

std::string Describe(const dravhost::FormItem& item) {
  // The hint is added only when it says more than the label: label "Mode" with hint "how to scan"
  // gives "Mode - how to scan".
  if (item.hint.empty() || item.hint == Label(item)) return Label(item);
  return Label(item) + " - " + item.hint;
}

}  // namespace

TerminalUi::TerminalUi(TerminalUiOptions options, std::istream& in, std::FILE* out, std::FILE* err)
    : options_(std::move(options)), in_(in), out_(out), err_(err), window_(out) {}

TerminalUi::~TerminalUi() {
  // Stops and joins the spinner thread, then clears the wait flag so a later interrupt ends the
  // program instead of pressing Cancel.
  StopSpinner();
  g_wait_visible.store(false);
}

void TerminalUi::InstallInterruptHandler() {
  // Read before sigaction so the handler never sees it unset. SA_RESTART lets system calls
  // interrupted by the signal, such as the read behind a form's getline, resume instead of
  // failing.
  g_stderr_is_terminal = isatty(STDERR_FILENO);
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void TerminalUi::PressCancelAfter(double seconds) {
  struct sigaction action = {};
  action.sa_handler = OnTimeLimit;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
  itimerval timer = {};
  // Seconds are split into whole seconds and microseconds: 2.5 gives 2 s and 500000 µs.
  const double whole = std::floor(seconds);
  timer.it_value.tv_sec = static_cast<time_t>(whole);
  timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
  // An all-zero value would disarm the timer, so 0 seconds becomes 1 microsecond and Cancel is
  // pressed almost at once.
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

// While the spinner runs, its line is taken away for the text and drawn again
// below it, so messages scroll above the wait box.
void TerminalUi::Message(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The observer sees every message, including found messages that hide_found keeps off the
  // screen.
  observer_.OnMessage(text);
  if (options_.hide_found && IsFoundMessage(text)) return;
  const bool redraw = spinner_drawn_;
  ClearSpinnerLine();
  window_.Write(text);
  // Records whether the text left its line open, which DrawSpinner checks before drawing; an empty
  // text leaves the state as it was.
  if (!text.empty()) output_line_open_ = text.back() != '\n';
  if (redraw) DrawSpinner();
}

void TerminalUi::Warning(const std::string& text) {
  std::lock_guard lock(mutex_);
  observer_.OnWarning(text);
  const bool redraw = spinner_drawn_;
  ClearSpinnerLine();
  // The window is flushed first so a warning appears after the messages written before it.
  window_.Flush();
  WriteAll(err_, text);
  if (redraw) DrawSpinner();
}

void TerminalUi::ShowWaitBox(const std::string& text) {
  // A new wait box has a fresh Cancel button.
  g_cancelled.store(false);
  // Both flags are set before the lock is taken, so a Ctrl-C that comes while waiting for the lock
  // already counts as Cancel.
  g_wait_visible.store(true);
  std::lock_guard lock(mutex_);
  // What the module said before its long work is seen while it works.
  window_.Flush();
  wait_text_ = WithoutLineEnd(text);
  wait_started_ = std::chrono::steady_clock::now();
  // Without a spinner the wait box only resets Cancel and records the text and the start time.
  if (!options_.spinner) return;
  DrawSpinner();
  // A second ShowWaitBox while the thread is running only redraws with the new text and start
  // time.
  if (!spinner_.joinable()) {
    stop_spinner_ = false;
    EndingSignalsBlocked blocked;
    spinner_ = std::thread(&TerminalUi::Spin, this);
  }
}

void TerminalUi::HideWaitBox() {
  // The cancel stays pressed: the module polls it again after hiding the box
  // to leave its loops.
  g_wait_visible.store(false);
  // StopSpinner joins a thread that needs the mutex to finish, so it is called before the lock is
  // taken here.
  StopSpinner();
  std::lock_guard lock(mutex_);
  window_.Flush();
}

void TerminalUi::FlushOutput() {
  std::lock_guard lock(mutex_);
  window_.Flush();
}

bool TerminalUi::NoteCancel(bool cancelled) {
  if (cancelled && !cancel_answered_) {
    // Only the first Cancel seen records where the module was reading; later polls keep that
    // address.
    cancel_answered_ = true;
    cancelled_at_ = dravhost::LastReadAddress();
  }
  return cancelled;
}

bool TerminalUi::WasCancelled() {
  return NoteCancel(CancelPressed());
}

// A poll only reads the flag, so a run of polls is answered by one read:
// either none of them sees Cancel, or the first one does.
long TerminalUi::PollCancel(long count) {
  return NoteCancel(CancelPressed()) ? -1 : count;
}

bool TerminalUi::ReadSelection(ea_t* start, ea_t* end) {
  // No selection is reported unless the options carry one.
  if (!options_.selection) return false;
  *start = options_.selection->start;
  *end = options_.selection->end;
  return true;
}

ea_t TerminalUi::CurrentAddress() {
  return options_.cursor;
}

bool TerminalUi::AskForm(dravhost::Form* form) {
  FlushOutput();
  // Cleared first, so a cancelled or failed form leaves no answers from an earlier form.
  confirmed_answers_.clear();
  if (!AskFormFrom(form)) return false;
  using Kind = dravhost::FormControl::Kind;
  // Each control's final value becomes one string: a radio group gives the chosen label alone, and
  // a radio index outside its items adds nothing; a check group with items A, B and checks 0b10
  // gives "A=off" and "B=on"; addresses are written in hex.
  for (const dravhost::FormControl& control : form->controls) {
    switch (control.kind) {
      case Kind::RadioGroup:
        if (control.radio >= 0 && static_cast<size_t>(control.radio) < control.items.size()) {
          confirmed_answers_.push_back(Label(control.items[control.radio]));
        }
        break;
      case Kind::CheckGroup:
        for (size_t i = 0; i < control.items.size(); ++i) {
          confirmed_answers_.push_back(Label(control.items[i]) +
                                       ((control.checks >> i) & 1 ? "=on" : "=off"));
        }
        break;
      case Kind::Address:
        confirmed_answers_.push_back(
            fmt::format("{}=0x{:X}", Label(control.items.at(0)), control.address));
        break;
      case Kind::Text:
        confirmed_answers_.push_back(Label(control.items.at(0)) + "=" + control.text);
        break;
    }
  }
  choice_ = ReadFormChoice(confirmed_answers_);
  std::error_code ec;
  // The answers are read back into choice_, and file_existed_ records whether its file name
  // existed before the run; an error from exists counts as not existing.
  file_existed_ = !choice_.file_name.empty() && std::filesystem::exists(choice_.file_name, ec);
  return true;
}

bool TerminalUi::AskFormFrom(dravhost::Form* form) {
  // cancel_form declines every form. With no --answer values in an interactive session the user is
  // asked; otherwise the answers alone fill the form.
  if (options_.cancel_form) return false;
  if (options_.answers.empty() && options_.interactive) return AskInteractively(form);
  // Addresses are saved before the answers are applied, one per control in order, so a start
  // address is checked only when an answer changed it and a form's own default is never rejected.
  std::vector<ea_t> prefilled;
  for (const dravhost::FormControl& control : form->controls) prefilled.push_back(control.address);
  for (const std::string& answer : options_.answers) {
    std::string error;
    // The first answer that fits no control stops the form with answer_error_ set; an empty error
    // text is given a default reason.
    if (!dravhost::ApplyFormAnswer(form, answer, &error)) {
      answer_error_ = fmt::format("--answer \"{}\": {}", answer,
                                  error.empty() ? "the form has no such control" : error);
      return false;
    }
  }
  for (size_t i = 0; i < form->controls.size(); ++i) {
    const dravhost::FormControl& control = form->controls[i];
    if (control.kind != dravhost::FormControl::Kind::Address || control.address == prefilled[i])
      continue;
    if (const std::string why = StartProblem(control, control.address); !why.empty()) {
      answer_error_ = fmt::format("--answer \"{}=0x{:X}\": {}", Label(control.items.at(0)),
                                  control.address, why);
      return false;
    }
  }
  for (const dravhost::FormControl& control : form->controls) {
    if (control.kind != dravhost::FormControl::Kind::Text) continue;
    // Every text control is checked, but FileNameProblem passes those whose label does not name a
    // file.
    if (const std::string why = FileNameProblem(control, control.text); !why.empty()) {
      answer_error_ =
          fmt::format("--answer \"{}={}\": {}", Label(control.items.at(0)), control.text, why);
      return false;
    }
  }
  return true;
}

std::string TerminalUi::FileNameProblem(const dravhost::FormControl& control,
                                        const std::string& value) const {
  // An empty value, no checker, or a label without "file" means no problem.
  if (value.empty() || !options_.check_file_name || !NamesAFile(control.items.at(0))) return "";
  return options_.check_file_name(value);
}

std::string TerminalUi::StartProblem(const dravhost::FormControl& control, ea_t address) const {
  if (!options_.check_start || !NamesAStart(control.items.at(0))) return "";
  return options_.check_start(address);
}

bool TerminalUi::Ask(const std::string& question, std::string* line) {
  {
    std::lock_guard lock(mutex_);
    WriteAll(err_, question);
  }
  // End of input writes a newline so later output starts on its own line, and the caller treats it
  // as cancelling the form.
  if (!std::getline(in_, *line)) {
    std::lock_guard lock(mutex_);
    WriteAll(err_, "\n");
    return false;
  }
  // A trailing \r is dropped so replies with CRLF line ends compare equal to "y".
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// One question per control, with the current value in brackets; an empty
// line keeps it. The end of the input cancels the form.
bool TerminalUi::AskInteractively(dravhost::Form* form) {
  using Kind = dravhost::FormControl::Kind;
  std::string line;
  WriteAll(err_, fmt::format("\n{}\n", form->title));
  for (dravhost::FormControl& control : form->controls) {
    switch (control.kind) {
      case Kind::RadioGroup: {
        std::string menu;
        for (size_t i = 0; i < control.items.size(); ++i) {
          // Choices are numbered from 1 with the current one starred, e.g. radio 0 of two items
          // gives "  * 1) ..." and "    2) ...".
          menu += fmt::format("  {} {}) {}\n", static_cast<size_t>(control.radio) == i ? '*' : ' ',
                              i + 1, Describe(control.items[i]));
        }
        WriteAll(err_, menu);
        for (;;) {
          if (!Ask(fmt::format("Choose 1-{} [{}]: ", control.items.size(), control.radio + 1),
                   &line))
            return false;
          if (line.empty()) break;
          char* end = nullptr;
          const long choice = std::strtol(line.c_str(), &end, 10);
          // Only a whole number from 1 to the item count is taken; anything else, such as "2x" or
          // "0", asks again.
          if (*end == '\0' && choice >= 1 && choice <= static_cast<long>(control.items.size())) {
            control.radio = static_cast<int16_t>(choice - 1);
            break;
          }
        }
        break;
      }
      case Kind::CheckGroup:
        for (size_t i = 0; i < control.items.size(); ++i) {
          // Item i is bit i of checks, the same bit AskForm reads; the capital letter in the
          // prompt shows the current state.
          const uint16_t bit = static_cast<uint16_t>(1u << i);
          for (;;) {
            const bool on = (control.checks & bit) != 0;
            if (!Ask(fmt::format("{} [{}]: ", Describe(control.items[i]), on ? "Y/n" : "y/N"),
                     &line))
              return false;
            if (line.empty()) break;
            if (line == "y" || line == "Y" || line == "yes" || line == "on") {
              control.checks |= bit;
              break;
            }
            if (line == "n" || line == "N" || line == "no" || line == "off") {
              control.checks &= static_cast<uint16_t>(~bit);
              break;
            }
          }
        }
        break;
      case Kind::Address:
        for (;;) {
          if (!Ask(fmt::format("{} [0x{:X}]: ", Label(control.items.at(0)), control.address),
                   &line))
            return false;
          if (line.empty()) break;
          // A line ParseAddress rejects asks again silently; an address rejected as a start prints
          // the reason first.
          if (auto address = ParseAddress(line)) {
            if (const std::string why = StartProblem(control, *address); !why.empty()) {
              WriteAll(err_, why + "\n");
              continue;
            }
            control.address = *address;
            break;
          }
        }
        break;
      case Kind::Text:
        for (;;) {
          if (!Ask(fmt::format("{} [{}]: ", Label(control.items.at(0)), control.text), &line))
            return false;
          // An empty line keeps the current text, which is still checked like a typed value; a
          // max_length of 0 or less means no limit.
          const std::string value = line.empty() ? control.text : line;
          if (control.max_length > 0 && value.size() > static_cast<size_t>(control.max_length)) {
            WriteAll(err_, fmt::format("at most {} characters\n", control.max_length));
            continue;
          }
          if (const std::string why = FileNameProblem(control, value); !why.empty()) {
            WriteAll(err_, why + "\n");
            continue;
          }
          control.text = value;
          break;
        }
        break;
    }
  }
  for (;;) {
    // Any reply other than the listed yes or no words asks again; end of input cancels.
    if (!Ask("Run? [Y/n]: ", &line)) return false;
    if (line.empty() || line == "y" || line == "Y" || line == "yes") return true;
    if (line == "n" || line == "N" || line == "no") return false;
  }
}

void TerminalUi::DrawSpinner() {
  // Standard output and error usually share the terminal: a message that
  // has not ended its line yet would be wiped by the spinner.
  if (output_line_open_) return;
  static const char kFrames[] = {'|', '/', '-', '\\'};
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wait_started_).count();
  // Over a range, where the module reads now and how much of the range
  // lies below it.
  std::string progress;
  // Progress shows only for a range choice whose start is below its end and whose last read
  // address lies inside it: range 0x1000 to 0x2000 read at 0x1800 gives " 1800 50%".
  if (choice_.mode == FormChoice::Mode::Range && choice_.start && choice_.end &&
      *choice_.start < *choice_.end) {
    const ea_t at = dravhost::LastReadAddress();
    if (at >= *choice_.start && at < *choice_.end) {
      const double done = double(at - *choice_.start) / double(*choice_.end - *choice_.start);
      progress = fmt::format(" {:X} {:.0f}%", at, done * 100);
    }
  }
  // The frame index grows on every draw and cycles through the four characters.
  WriteAll(err_, fmt::format("\r\033[K{} {}{} {:.1f}s (Ctrl-C to cancel)",
                             kFrames[spinner_frame_++ % 4], wait_text_, progress, seconds));
  spinner_drawn_ = true;
}

void TerminalUi::Spin() {
  std::unique_lock lock(mutex_);
  // The lock is released while waiting, so messages can write between redraws every 100 ms; once
  // stop_spinner_ is set the wait returns true and the line is cleared under the same lock.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_spinner_; })) {
    DrawSpinner();
  }
  ClearSpinnerLine();
}

void TerminalUi::StopSpinner() {
  {
    std::lock_guard lock(mutex_);
    // Setting the flag under the lock keeps Spin's predicate from missing it between its check and
    // its wait.
    stop_spinner_ = true;
  }
  wake_.notify_all();
  // joinable is false when no thread was started or it was already joined, so a second call only
  // sets the flag.
  if (spinner_.joinable()) spinner_.join();
}

void TerminalUi::ClearSpinnerLine() {
  // Only a line the spinner drew is cleared, so text that other writes left on standard error is
  // not wiped.
  if (!spinner_drawn_) return;
  WriteAll(err_, "\r\033[K");
  spinner_drawn_ = false;
}

}  // namespace cli
