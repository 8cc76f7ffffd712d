// The user interface behind callui. The workbench's terminal UI implements it,
// and so does the tests' recording UI (tests/support/recording_ui.h).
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

}  // namespace dravhost
