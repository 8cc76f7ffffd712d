// The workbench's user interface on a terminal, behind callui.
//
// The output window is standard output, byte for byte: every message is
// written as the module formatted it, nothing added; on a terminal at once,
// elsewhere gathered in blocks (WindowOutput) and flushed before anything
// that must follow it shows: a warning box, a form, a wait box. Warning
// boxes go to standard error at once. The wait box is a spinner with its
// text and the elapsed time on standard error when that is a terminal, drawn
// by a thread of its own; Ctrl-C or SIGTERM presses its Cancel button, and
// so does running out of time (--time-limit). Forms are asked
// line by line on the terminal, or answered from the command line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "addresses.h"
#include "dravhost/forms.h"
#include "dravhost/ui.h"
#include "run_report.h"
#include "window_output.h"

namespace cli {

struct TerminalUiOptions {
  std::optional<AddressRange> selection;  // what request 8 answers; none: no selection
  ea_t cursor = 0;                        // what request 10 answers
  std::vector<std::string> answers;       // "LABEL" or "LABEL=VALUE", applied in order
  bool cancel_form = false;               // every form is cancelled
  bool interactive = false;               // ask forms on the terminal (when no answers)
  bool spinner = false;                   // draw the wait box
  bool hide_found = false;                // leave "Pattern %s found at %X" lines out (--quiet)
  // Why a text control that asks for a file name must not take value
  // (empty: it may); asked of --answer values and of every typed line.
  std::function<std::string(const std::string& value)> check_file_name;
  // Why an address control where the module starts ("Starting address")
  // must not take address (empty: it may); asked of the values that answers
  // and typed lines give it, not of the module's own prefilled value.
  std::function<std::string(ea_t address)> check_start;
};

class TerminalUi : public dravhost::UserInterface {
 public:
  // Messages go to out, warnings, prompts and the spinner to err; form
  // questions are read from in.
  explicit TerminalUi(TerminalUiOptions options, std::istream& in, std::FILE* out, std::FILE* err);
  ~TerminalUi() override;
  TerminalUi(const TerminalUi&) = delete;
  TerminalUi& operator=(const TerminalUi&) = delete;

  void Message(const std::string& text) override;
  void Warning(const std::string& text) override;
  void ShowWaitBox(const std::string& text) override;
  void HideWaitBox() override;
  bool WasCancelled() override;
  long PollCancel(long count) override;
  bool ReadSelection(ea_t* start, ea_t* end) override;
  ea_t CurrentAddress() override;
  bool AskForm(dravhost::Form* form) override;

  // Writes the output window's text gathered so far: before the command
  // shows anything of its own after the module's run.
  void FlushOutput();

  // Not empty when a command-line answer did not fit the form. The form was
  // then cancelled, and the command must fail once the module returns.
  const std::string& answer_error() const { return answer_error_; }

  // The answers of the last confirmed form, one per control value, as
  // --answer takes them ("At range", "Debug-mode=off", "Starting
  // address=0x401000", "File name=out.txt"); empty when none was confirmed.
  const std::vector<std::string>& confirmed_answers() const { return confirmed_answers_; }

  // What the module said in its messages and warnings.
  const RunObserver& observer() const { return observer_; }

  // Set once a Cancel poll was answered with Cancel; the address is the one
  // the module was reading then (dravhost::LastReadAddress), BADADDR if none.
  bool cancel_answered() const { return cancel_answered_; }
  ea_t cancelled_at() const { return cancelled_at_; }

  // Whether the form's "File name" named an existing file when the form was
  // confirmed: a rebuild that fails must not leave behind an empty file
  // that it created.
  bool file_existed() const { return file_existed_; }

  // Ctrl-C or SIGTERM while a wait box is up presses Cancel; a second one,
  // or one with no wait box up, ends the program as usual.
  static void InstallInterruptHandler();

  // Presses Cancel once seconds have passed, and keeps it pressed for every
  // wait box after that (--time-limit).
  static void PressCancelAfter(double seconds);

 private:
  bool AskInteractively(dravhost::Form* form);
  bool AskFormFrom(dravhost::Form* form);
  std::string FileNameProblem(const dravhost::FormControl& control, const std::string& value) const;
  std::string StartProblem(const dravhost::FormControl& control, ea_t address) const;
  // Prints the question and reads one line; false at the end of the input.
  bool Ask(const std::string& question, std::string* line);
  void Spin();
  void DrawSpinner();  // with mutex_ held
  void StopSpinner();
  void ClearSpinnerLine();  // with mutex_ held
  bool NoteCancel(bool cancelled);

  TerminalUiOptions options_;
  std::istream& in_;
  std::FILE* out_;
  std::FILE* err_;
  WindowOutput window_;  // on out_
  std::string answer_error_;
  std::vector<std::string> confirmed_answers_;
  RunObserver observer_;
  bool cancel_answered_ = false;
  ea_t cancelled_at_ = BADADDR;
  FormChoice choice_;  // of the last confirmed form, for the wait box's progress
  bool file_existed_ = false;

  std::mutex mutex_;  // guards the wait box state and writes to out_/err_
  std::condition_variable wake_;
  std::thread spinner_;
  bool stop_spinner_ = false;
  bool spinner_drawn_ = false;
  unsigned spinner_frame_ = 0;
  bool output_line_open_ = false;  // the last message did not end in "\n"
  std::string wait_text_;
  std::chrono::steady_clock::time_point wait_started_;
};

}  // namespace cli
