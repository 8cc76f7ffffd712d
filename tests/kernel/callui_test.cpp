// callui dispatch and the recording user interface.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "dravhost/ui.h"
#include "host/callui.h"
#include "host/kernel.h"
#include "support/support.h"

namespace {

using Kind = support::RecordingUi::Kind;
using support::TestDatabase;

// The way the module passes a format and its arguments.
callui_t Message(const char* format, ...) {
  // The va_list is passed by address, so callui reads the caller's arguments during the call;
  // va_end may only come after it returns.
  va_list va;
  va_start(va, format);
  callui_t result = callui(ui_msg, format, &va);
  va_end(va);
  return result;
}

// The box kind comes before the format, as callui expects for ui_mbox.
callui_t Box(int kind, const char* format, ...) {
  va_list va;
  va_start(va, format);
  callui_t result = callui(ui_mbox, kind, format, &va);
  va_end(va);
  return result;
}

// The fields after the form text are pointers the answer is written into; the tests below show 1
// for a filled form, 0 for a cancelled or failed one.
callui_t Form(const char* form, ...) {
  va_list va;
  va_start(va, form);
  callui_t result = callui(ui_form, form, &va);
  va_end(va);
  return result;
}

// The first line becomes the form's title "Where"; the one control is labelled "Starting address".
constexpr const char* kAddressForm = "Where\n<~S~tarting address:$:32:16::>\n";

TEST(CalluiTest, RequestsReachTheUserInterfaceInOrder) {
  TestDatabase db(0x401000, {0x90});
  auto& ui = db.ui();
  ui.has_selection = true;
  ui.selection_start = 0x401000;
  ui.selection_end = 0x401080;
  ui.current_address = 0x401010;
  // With one poll allowed, the first ui_wasbreak answers 0 and the second 1.
  ui.cancel_after_polls = 1;

  Message("Pattern %s found at %X\n", "p1", 0x401000u);
  Box(mbox_wait, "Dravlen: %s", "working...");
  Box(mbox_warning, "Group %s not found\n", "g");
  EXPECT_EQ(callui(ui_wasbreak), 0);
  EXPECT_EQ(callui(ui_wasbreak), 1);
  EXPECT_EQ(callui(ui_mbox, mbox_hide), 1);
  ea_t start = 0, end = 0, here = 0;
  EXPECT_EQ(callui(ui_readsel, &start, &end), 1);
  EXPECT_EQ(start, 0x401000u);
  EXPECT_EQ(end, 0x401080u);
  callui(ui_screenea, &here);
  EXPECT_EQ(here, 0x401010u);
  // An unknown request answers 0 and records no event, which keeps the count at eight below.
  EXPECT_EQ(callui(12345), 0);  // unknown request

  // Each request adds one event in call order; messages and boxes carry their formatted text,
  // polls, hiding, selection and address carry none.
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::Message, "Pattern p1 found at 401000\n"},
      {Kind::WaitShown, "Dravlen: working..."},
      {Kind::Warning, "Group g not found\n"},
      {Kind::CancelPoll, ""},
      {Kind::CancelPoll, ""},
      {Kind::WaitHidden, ""},
      {Kind::Selection, ""},
      {Kind::Address, ""},
  };
  ASSERT_EQ(ui.events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ui.events[i].kind, expected[i].first) << i;
    EXPECT_EQ(ui.events[i].text, expected[i].second) << i;
  }
  // Output holds only message text and Warnings only warning boxes; the wait box appears in
  // neither.
  EXPECT_EQ(ui.Output(), "Pattern p1 found at 401000\n");
  EXPECT_EQ(ui.Warnings(), std::vector<std::string>{"Group g not found\n"});
  EXPECT_EQ(ui.polls, 2);
}

TEST(CalluiTest, MessagesHaveNoLengthLimit) {
  TestDatabase db(0x401000, {0x90});
  std::string long_text(10000, 'a');
  Message("%s|%d\n", long_text.c_str(), 7);
  EXPECT_EQ(db.ui().Output(), long_text + "|7\n");
  Message("100%% %s", "done");  // a per-cent sign through the format
  EXPECT_EQ(db.ui().Output(), long_text + "|7\n100% done");

  // A finished line passed as text is taken as it is.
  Message("%s", "50%s%n\n");
  EXPECT_EQ(db.ui().Output(), long_text + "|7\n100% done50%s%n\n");
  Message("%s", static_cast<const char*>(nullptr));
  EXPECT_EQ(db.ui().Output(), long_text + "|7\n100% done50%s%n\n(null)");

  // Around the size formatted in one go, whole and not a byte more.
  std::string expected = db.ui().Output();
  // Each size is the whole message length: 512 gives 511 'b's and the "!", and every one must
  // arrive whole after all earlier output.
  for (size_t size : {510u, 511u, 512u, 513u}) {
    const std::string text(size - 1, 'b');
    Message("%s!", text.c_str());
    expected += text + "!";
    EXPECT_EQ(db.ui().Output(), expected) << size;
  }
}

// A message said while the user interface shows another (a window that
// logs through the host) has a text of its own: both arrive whole.
TEST(CalluiTest, AMessageSaidWhileOneIsShownLeavesThatOneWhole) {
  TestDatabase db(0x401000, {0x90});
  // On a Pattern message this UI logs another message through callui before recording its own, so
  // the nested text comes first in each pair.
  struct Echo : support::RecordingUi {
    void Message(const std::string& text) override {
      if (text.starts_with("Pattern")) ::Message("%s", "logged while showing it\n");
      RecordingUi::Message(text);
    }
  } echo;
  dravhost::SetUserInterface(&echo);
  for (int i = 0; i < 2; ++i) Message("Pattern %s found at %X\n", "p1", 0x401000u + i);
  // The database's recording UI is put back before the check, so the echo UI stays in use only for
  // the two messages.
  dravhost::SetUserInterface(&db.ui());
  EXPECT_EQ(echo.Output(),
            "logged while showing it\nPattern p1 found at 401000\n"
            "logged while showing it\nPattern p1 found at 401001\n");
}

TEST(CalluiTest, NoSelectionWritesNothing) {
  TestDatabase db(0x401000, {0x90});
  // Without a selection ui_readsel answers 0 and start and end keep 7 and 9.
  ea_t start = 7, end = 9;
  EXPECT_EQ(callui(ui_readsel, &start, &end), 0);
  EXPECT_EQ(start, 7u);
  EXPECT_EQ(end, 9u);
}

// A run of polls is the same polls made one by one: each one recorded, and
// the answer names the first that saw Cancel.
TEST(CalluiTest, PollRunsMakeEachPollAndStopAtTheFirstCancel) {
  struct Case {
    long cancel_after;  // polls that answer false first; -1: never cancel
    long count;
    long answer;
    long polls_made;
  };
  // For {3, 5} three polls pass and the fourth cancels, giving -4 with the fifth never made; {0,
  // 3} cancels at once (-1); {-1, 0} makes no poll and answers 0.
  for (const Case& c :
       {Case{-1, 5, 5, 5}, Case{3, 5, -4, 4}, Case{0, 3, -1, 1}, Case{-1, 0, 0, 0}}) {
    TestDatabase db(0x1000, {0x90});
    db.ui().cancel_after_polls = c.cancel_after;
    EXPECT_EQ(callui(ui_wasbreak_n, c.count), c.answer) << c.cancel_after << " " << c.count;
    EXPECT_EQ(db.ui().polls, c.polls_made);
    // Each poll records exactly one event and nothing else is recorded.
    EXPECT_EQ(db.ui().events.size(), static_cast<size_t>(c.polls_made));
  }
}

// Polls with a line after them: the line only when no poll saw Cancel.
TEST(CalluiTest, PollRunsWithALineShowItOnlyWhenNoneCancels) {
  struct Case {
    long cancel_after;
    long count;
    long answer;
    bool shown;
  };
  // For {2, 3} the third poll cancels, giving -3 and no line; {-1, 0} shows no line even though
  // nothing cancelled.
  for (const Case& c : {Case{-1, 3, 3, true}, Case{2, 3, -3, false}, Case{0, 1, -1, false},
                        Case{-1, 0, 0, false}}) {
    TestDatabase db(0x1000, {0x90});
    db.ui().cancel_after_polls = c.cancel_after;
    EXPECT_EQ(callui(ui_wasbreak_n_msg, c.count, "Pattern p found at 1000\n"), c.answer);
    EXPECT_EQ(db.ui().Output(), c.shown ? "Pattern p found at 1000\n" : "") << c.cancel_after;
    // The polls made always equal the size of the answer, whatever its sign.
    EXPECT_EQ(db.ui().polls, c.answer < 0 ? -c.answer : c.answer);
  }
}

TEST(CalluiTest, WithoutUserInterfaceRequestsGetDefaults) {
  // With no UI, messages are dropped, readsel writes nothing, screenea gives 0, polls never cancel
  // so the counts come back whole, and forms answer 0 without touching the field.
  dravhost::SetUserInterface(nullptr);
  Message("lost %d\n", 1);
  Box(mbox_warning, "lost\n");
  ea_t start = 7, end = 9, here = 5;
  EXPECT_EQ(callui(ui_readsel, &start, &end), 0);
  EXPECT_EQ(start, 7u);
  callui(ui_screenea, &here);
  EXPECT_EQ(here, 0u);
  EXPECT_EQ(callui(ui_wasbreak), 0);
  EXPECT_EQ(callui(ui_wasbreak_n, 4L), 4);
  EXPECT_EQ(callui(ui_wasbreak_n_msg, 4L, "lost\n"), 4);
  ea_t field = 3;
  EXPECT_EQ(Form(kAddressForm, &field), 0);
  EXPECT_EQ(field, 3u);
}

TEST(CalluiTest, FormsAreAnsweredFromTheScript) {
  TestDatabase db(0x401000, {0x90});
  auto& ui = db.ui();
  // An answer is "label=value" for the control with that label; the control still sees the field's
  // value from before the answer is written.
  ui.form_answers = {"Starting address=0x401234"};
  ea_t field = 0x401000;
  EXPECT_EQ(Form(kAddressForm, &field), 1);
  EXPECT_EQ(field, 0x401234u);
  ASSERT_EQ(ui.forms_seen.size(), 1u);
  EXPECT_EQ(ui.forms_seen[0].title, "Where");
  ASSERT_EQ(ui.forms_seen[0].controls.size(), 1u);
  EXPECT_EQ(ui.forms_seen[0].controls[0].address, 0x401000u);  // as it arrived
  ASSERT_FALSE(ui.events.empty());
  EXPECT_EQ(ui.events[0].kind, Kind::Form);
  EXPECT_EQ(ui.events[0].text, "Where");

  // A cancelled form answers 0 and leaves the field as it was.
  ui.cancel_form = true;
  field = 0x401000;
  EXPECT_EQ(Form(kAddressForm, &field), 0);
  EXPECT_EQ(field, 0x401000u);

  ui.cancel_form = false;
  // An answer naming no control fails the form with 0, and the output starts with "form answer
  // failed:" and the answer text.
  ui.form_answers = {"No such field=1"};
  ui.events.clear();
  EXPECT_EQ(Form(kAddressForm, &field), 0);
  EXPECT_EQ(field, 0x401000u);
  EXPECT_EQ(ui.Output().rfind("form answer failed: No such field=1", 0), 0u) << ui.Output();
}

}  // namespace
