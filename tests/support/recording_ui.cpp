/*
 * Carries out the scripted interface. Every call appends an Event to events in call order, and the
 * answers come from the public script fields, so a test can check both what was asked and in what
 * sequence. Output and Warnings filter the recorded events back into text.
 */
#include "support/recording_ui.h"

namespace support {

std::string RecordingUi::Output() const {
  std::string out;
  for (const Event& e : events) {
    if (e.kind == Kind::Message) out += e.text;
  }
  return out;
}

std::vector<std::string> RecordingUi::Warnings() const {
  std::vector<std::string> out;
  for (const Event& e : events) {
    if (e.kind == Kind::Warning) out.push_back(e.text);
  }
  return out;
}

void RecordingUi::Message(const std::string& text) {
  events.push_back({Kind::Message, text});
}

void RecordingUi::Warning(const std::string& text) {
  events.push_back({Kind::Warning, text});
}

void RecordingUi::ShowWaitBox(const std::string& text) {
  events.push_back({Kind::WaitShown, text});
}

void RecordingUi::HideWaitBox() {
  events.push_back({Kind::WaitHidden, std::string()});
}

bool RecordingUi::WasCancelled() {
  events.push_back({Kind::CancelPoll, std::string()});
  // The count is taken before the increment. With cancel_after_polls = 2, polls 0 and 1 return
  // false and the third poll returns true. A negative limit never cancels.
  long made_before = polls++;
  return cancel_after_polls >= 0 && made_before >= cancel_after_polls;
}

bool RecordingUi::ReadSelection(ea_t* start, ea_t* end) {
  events.push_back({Kind::Selection, std::string()});
  if (!has_selection) return false;
  *start = selection_start;
  *end = selection_end;
  return true;
}

ea_t RecordingUi::CurrentAddress() {
  events.push_back({Kind::Address, std::string()});
  return current_address;
}

bool RecordingUi::AskForm(dravhost::Form* form) {
  events.push_back({Kind::Form, form->title});
  // The copy is taken before any answer is applied, so forms_seen keeps the form as the caller
  // built it.
  forms_seen.push_back(*form);
  if (cancel_form) return false;
  // Answers are applied to the same form in order. The first failing answer stops the loop and
  // reports the form as cancelled.
  for (const std::string& answer : form_answers) {
    std::string error;
    if (!dravhost::ApplyFormAnswer(form, answer, &error)) {
      // The kernel has no test framework: the failure shows in the output.
      events.push_back({Kind::Message, "form answer failed: " + answer + ": " + error});
      return false;
    }
  }
  return true;
}

}  // namespace support
