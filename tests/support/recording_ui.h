// The scripted user interface of the tests: keeps every request in order and
// answers from a script. No test framework here, so fuzz targets use it too.
#pragma once

#include <string>
#include <vector>

#include "dravhost/forms.h"
#include "dravhost/ui.h"
#include "host/kernel.h"

namespace support {

// Keeps every request in order, and answers from a script.
class RecordingUi : public dravhost::UserInterface {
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
  std::vector<dravhost::Form> forms_seen;  // each form as it arrived, before answers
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
  bool AskForm(dravhost::Form* form) override;
};

}  // namespace support
