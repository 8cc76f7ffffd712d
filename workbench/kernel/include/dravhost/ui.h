// The user interface behind callui. The workbench's terminal UI implements it,
// and so does RecordingUi for the tests.
#pragma once

#include <string>
#include <vector>

#include "dravhost/forms.h"
#include "host/kernel.h"

namespace dravhost {

class UserInterface {
 public:
  virtual ~UserInterface() = default;
  virtual void Message(const std::string& text) = 0;      // request 23, formatted
  virtual void Warning(const std::string& text) = 0;      // request 21 kind 2
  virtual void ShowWaitBox(const std::string& text) = 0;  // request 21 kind 9
  virtual void HideWaitBox() = 0;                         // request 21 kind 10
  virtual bool WasCancelled() = 0;                        // request 29
  // Request 1029: count Cancel polls in a row, stopping at the first Cancel.
  // Answers count, or -k when the k-th poll answered Cancel. The default
  // makes the polls one by one; a UI whose poll has no effect of its own may
  // answer at once.
  virtual long PollCancel(long count) {
    for (long k = 1; k <= count; ++k)
      if (WasCancelled()) return -k;
    return count;
  }
  virtual bool ReadSelection(ea_t* start, ea_t* end) = 0;  // request 8
  virtual ea_t CurrentAddress() = 0;                       // request 10
  // Request 26: the form arrives with the caller's values; the UI changes them
  // and returns true, or returns false when the user cancels.
  virtual bool AskForm(Form* form) = 0;
};

// The UI that callui dispatches to; none means requests are answered with
// defaults (no selection, address 0, no cancel, forms cancelled).
HOST_API void SetUserInterface(UserInterface* ui);
HOST_API UserInterface* GetUserInterface();

// Keeps every request in order, and answers from a script.
class HOST_API RecordingUi : public UserInterface {
 public:
  enum class Kind { Message, Warning, WaitShown, WaitHidden, Form, CancelPoll, Selection, Address };
  struct Event {
    Kind kind;
    std::string text;  // formatted text, or the form's title
  };

  // Script.
  bool has_selection = false;
  ea_t selection_start = 0;
  ea_t selection_end = 0;
  ea_t current_address = 0;
  bool cancel_form = false;
  std::vector<std::string> form_answers;  // as ApplyFormAnswer takes them
  // Cancel polls answer false until this many polls have been made, then true.
  // Negative: never cancel.
  long cancel_after_polls = -1;

  // Record.
  std::vector<Event> events;
  std::vector<Form> forms_seen;  // each form as it arrived, before answers
  long polls = 0;

  // All output-window text, concatenated.
  std::string Output() const;
  std::vector<std::string> Warnings() const;

  void Message(const std::string& text) override;
  void Warning(const std::string& text) override;
  void ShowWaitBox(const std::string& text) override;
  void HideWaitBox() override;
  bool WasCancelled() override;
  bool ReadSelection(ea_t* start, ea_t* end) override;
  ea_t CurrentAddress() override;
  bool AskForm(Form* form) override;
};

}  // namespace dravhost
