// The form language, answers by label, and callui's form request.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "dravhost/forms.h"
#include "dravhost/ui.h"
#include "host/callui.h"
#include "output/options_form.h"
#include "support/recording_ui.h"

namespace {

using dravhost::Form;
using dravhost::FormControl;
using dravlen::OptionsForm;
using Kind = FormControl::Kind;

// Parses the module's options form afresh for each caller, so no test sees answers applied by
// another; a parse failure is reported with the parser's own message.
Form ParseOptions() {
  Form form;
  std::string error;
  EXPECT_TRUE(dravhost::ParseForm(OptionsForm, &form, &error)) << error;
  return form;
}

// The length check pins the exact form text, so any edit to OptionsForm fails here first, before
// the label and hint checks below fail one by one.
TEST(Forms, OptionsFormParses) {
  ASSERT_EQ(std::strlen(OptionsForm), 537u);
  Form form = ParseOptions();
  // A form without a STARTITEM line starts at item 0.
  EXPECT_EQ(form.start_item, 0);
  EXPECT_EQ(form.title, "Dravlen 1.0 BETA 3");
  ASSERT_EQ(form.controls.size(), 5u);

  // Radio labels keep the trailing space found in the form text, and a hint is stored apart from
  // its label.
  const FormControl& mode = form.controls[0];
  EXPECT_EQ(mode.kind, Kind::RadioGroup);
  ASSERT_EQ(mode.items.size(), 3u);
  EXPECT_EQ(mode.items[0].label, "At current address ");
  EXPECT_EQ(mode.items[0].hint, "Clean code at current address only");
  EXPECT_EQ(mode.items[1].label, "At range ");
  EXPECT_EQ(mode.items[2].label, "Rebuild code ");
  EXPECT_EQ(mode.items[2].hint, "Rebuild code to text file");

  // The check group's state is a bit mask with item i as bit i: Debug-mode, item 2, turns the
  // prefilled 9 into 13 in the Answers test.
  const FormControl& switches = form.controls[1];
  EXPECT_EQ(switches.kind, Kind::CheckGroup);
  ASSERT_EQ(switches.items.size(), 4u);
  EXPECT_EQ(switches.items[0].label, "Reanalyse code");
  EXPECT_EQ(switches.items[1].label, "Skip non-code bytes");
  EXPECT_EQ(switches.items[1].hint, "Do not clean non-code (data, undefined) areas");
  EXPECT_EQ(switches.items[2].label, "Debug-mode");
  EXPECT_EQ(switches.items[3].label, "Write debug messages to log");

  // The three single-item fields, each with its label and hotkey letter, follow the two groups in
  // this order.
  const struct {
    Kind kind;
    const char* label;
    char hotkey;
  } fields[] = {{Kind::Address, "Starting address", 'S'},
                {Kind::Address, "Ending address", 'E'},
                {Kind::Text, "File name", 'F'}};
  for (size_t i = 0; i < 3; ++i) {
    const FormControl& field = form.controls[2 + i];
    EXPECT_EQ(field.kind, fields[i].kind) << i;
    ASSERT_EQ(field.items.size(), 1u);
    EXPECT_EQ(field.items[0].label, fields[i].label);
    EXPECT_EQ(field.items[0].hotkey, fields[i].hotkey);
    EXPECT_EQ(field.items[0].hint, "");
  }
  // 256 is also the limit ApplyFormAnswer enforces: a 256-character file name is accepted and 257
  // is rejected.
  EXPECT_EQ(form.controls[4].max_length, 256);
}

TEST(Forms, OtherShapesParse) {
  // No STARTITEM, CR-LF line ends, a group within one line, text around items.
  Form form;
  std::string error;
  // "~T~wo" yields label "Two" with hotkey 'T', "#h#" gives the box its hint, ">>" closes a group
  // in the middle of a line, and ":A:8:8" sets max_length 8.
  ASSERT_TRUE(dravhost::ParseForm(
      "Title\r\nPick: <One:R> or <~T~wo:R>> then <#h#Box:C>>\r\n<Name:A:8:8::>", &form, &error))
      << error;
  EXPECT_EQ(form.start_item, 0);
  EXPECT_EQ(form.title, "Title");
  ASSERT_EQ(form.controls.size(), 3u);
  EXPECT_EQ(form.controls[0].items.size(), 2u);
  EXPECT_EQ(form.controls[0].items[1].label, "Two");
  EXPECT_EQ(form.controls[0].items[1].hotkey, 'T');
  EXPECT_EQ(form.controls[1].kind, Kind::CheckGroup);
  EXPECT_EQ(form.controls[1].items[0].hint, "h");
  EXPECT_EQ(form.controls[2].max_length, 8);

  // The same Form is reused: a successful parse replaces the three controls left from the previous
  // one.
  ASSERT_TRUE(dravhost::ParseForm("STARTITEM 2\nOnly a title\n", &form, &error)) << error;
  EXPECT_EQ(form.start_item, 2);
  EXPECT_EQ(form.title, "Only a title");
  EXPECT_TRUE(form.controls.empty());
  // A line that only begins with STARTITEM is not the keyword line, so it becomes the title.
  ASSERT_TRUE(dravhost::ParseForm("STARTITEMS\n", &form, &error)) << error;
  EXPECT_EQ(form.title, "STARTITEMS");
}

TEST(Forms, BadFormsAreRejected) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "The form has no title"},
      {"STARTITEM 0\n", "The form has no title"},
      {"STARTITEM x\nT\n", "Bad STARTITEM line: expected a number"},
      {"T\n<Count:N:8:8::>\n", "Unknown control kind 'N' on line 2"},
      {"T\n<a:R>\n", "The last radio-button group is not closed with '>>'"},
      {"T\n<a:C><b:R>>\n",
       "A check-box group is not closed with '>>' before a radio-button on line 2"},
      {"T\n<a:R>\n<S:$:32:16::>\n",
       "A radio-button group is not closed with '>>' before field 'S' on line 3"},
      {"T\n<Name:A:big:16::>\n", "Bad maximum length of text field 'Name' on line 2"},
      {"T\n<Name:A>\n", "Expected ':' after ':A on line 2"},
      {"T\n<a:R\n", "Expected '>' after ':R' on line 2"},
      {"T\n<#hint only\n", "Unterminated hint on line 2"},
      {"T\n<no kind>\n", "Control without a kind on line 2"},
      {"T\n<S:$:32:16::\n", "Unterminated control on line 2"},
      {"T\n<1:C><2:C><3:C><4:C><5:C><6:C><7:C><8:C><9:C><10:C><11:C><12:C><13:C><14:C><15:C>"
       "<16:C><17:C>>\n",
       "A check-box group has more than 16 boxes on line 2"},
  };
  for (const auto& c : cases) {
    Form form;
    // The preset title proves that a failed parse leaves the output Form as it was.
    form.title = "untouched";
    std::string error;
    EXPECT_FALSE(dravhost::ParseForm(c.text, &form, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(form.title, "untouched") << c.text;
  }
}

// The options form as the module prefills it, after one answer.
struct Values {
  // The defaults stand for the prefilled options: mode 1 is "At range", and checks 9 is bits 0 and
  // 3, "Reanalyse code" and "Write debug messages to log".
  int16_t mode = 1;
  uint16_t checks = 9;
  ea_t start = 0x1000;
  ea_t end = 0x2000;
  std::string file;
  bool operator==(const Values&) const = default;
};

// Reads the five controls in form order: radio, check mask, starting and ending address, file
// name.
Values Read(const Form& form) {
  return {form.controls[0].radio, form.controls[1].checks, form.controls[2].address,
          form.controls[3].address, form.controls[4].text};
}

// Each accepted answer changes one field of start. For example "Skip non-code bytes=YES" sets bit
// 1 (9|2 = 11), "Reanalyse code=off" clears bit 0 (8), and "Write debug messages to log=no" clears
// bit 3 (1). Labels are trimmed and matched without case, a checkbox label alone means on, and
// addresses are hexadecimal with or without 0x or h.
TEST(Forms, Answers) {
  const Values start;
  // Copies start and applies one change, so each expected Values differs from the prefill in one
  // field only.
  auto with = [&](auto change) {
    Values v = start;
    change(v);
    return v;
  };
  const struct {
    std::string answer;
    Values expected;
  } accepted[] = {
      {"At current address", with([](Values& v) { v.mode = 0; })},
      {"  Rebuild code  ", with([](Values& v) { v.mode = 2; })},
      {"Rebuild code=on", with([](Values& v) { v.mode = 2; })},
      {"at current ADDRESS", with([](Values& v) { v.mode = 0; })},
      {"Debug-mode=on", with([](Values& v) { v.checks = 13; })},
      {"Debug-mode = 1", with([](Values& v) { v.checks = 13; })},
      {"Skip non-code bytes=YES", with([](Values& v) { v.checks = 11; })},
      {"Skip non-code bytes", with([](Values& v) { v.checks = 11; })},
      {"Reanalyse code=off", with([](Values& v) { v.checks = 8; })},
      {"Write debug messages to log=0", with([](Values& v) { v.checks = 1; })},
      {"Write debug messages to log=no", with([](Values& v) { v.checks = 1; })},
      {"Debug-mode=off", start},
      {"Starting address=0x401000", with([](Values& v) { v.start = 0x401000; })},
      {"Starting address=401000h", with([](Values& v) { v.start = 0x401000; })},
      {"Starting address=401abc", with([](Values& v) { v.start = 0x401ABC; })},
      {"Ending address=0XFFFFFFFF", with([](Values& v) { v.end = 0xFFFFFFFF; })},
      {"File name=out.txt", with([](Values& v) { v.file = "out.txt"; })},
      {"File name=", start},
      {"File name=" + std::string(256, 'a'),
       with([](Values& v) { v.file = std::string(256, 'a'); })},
  };
  // Every answer goes to a freshly parsed form prefilled from start, so answers never accumulate
  // across cases.
  for (const auto& c : accepted) {
    Form form = ParseOptions();
    form.controls[0].radio = start.mode;
    form.controls[1].checks = start.checks;
    form.controls[2].address = start.start;
    form.controls[3].address = start.end;
    std::string error;
    EXPECT_TRUE(dravhost::ApplyFormAnswer(&form, c.answer, &error)) << c.answer << ": " << error;
    EXPECT_TRUE(Read(form) == c.expected) << c.answer;
  }

  // Radio buttons cannot be switched off, and addresses must fit 32 bits: "100000000" has nine hex
  // digits, and "-1" is not a hexadecimal address.
  const struct {
    std::string answer;
    const char* error;
  } rejected[] = {
      {"", "Answer '' names no control"},
      {"=on", "Answer '=on' names no control"},
      {"Mode", "No control is labelled 'Mode'"},
      {"At range=off",
       "Bad value for 'At range': 'off' (a radio button can only be chosen: "
       "give its label alone or =on)"},
      {"Debug-mode=maybe", "Bad value for 'Debug-mode': 'maybe' (expected on or off)"},
      {"Starting address", "'Starting address' needs a value"},
      {"Starting address=0x40100G",
       "Bad value for 'Starting address': '0x40100G' (expected a hexadecimal address such as "
       "0x401000)"},
      {"Starting address=0x",
       "Bad value for 'Starting address': '0x' (expected a hexadecimal "
       "address such as 0x401000)"},
      {"Ending address=100000000",
       "Bad value for 'Ending address': '100000000' (expected a "
       "hexadecimal address such as 0x401000)"},
      {"Ending address=-1",
       "Bad value for 'Ending address': '-1' (expected a hexadecimal "
       "address such as 0x401000)"},
      {"File name", "'File name' needs a value"},
      {"File name=" + std::string(257, 'a'), "Value for 'File name' is longer than 256 characters"},
  };
  for (const auto& c : rejected) {
    Form form = ParseOptions();
    const Values before = Read(form);
    std::string error;
    EXPECT_FALSE(dravhost::ApplyFormAnswer(&form, c.answer, &error)) << c.answer;
    EXPECT_EQ(error, c.error) << c.answer;
    // A rejected answer leaves every control as it was read before.
    EXPECT_TRUE(Read(form) == before) << c.answer;
  }
}

// "LOG=on" matches the second box exactly and sets bit 1 (2). "log" matches two labels when case
// is ignored, so it is rejected. "other" matches only the third box, which adds bit 2: 2|4 = 6.
TEST(Forms, LabelsAreMatchedExactlyBeforeIgnoringCase) {
  Form form;
  std::string error;
  ASSERT_TRUE(dravhost::ParseForm("T\n<Log:C><LOG:C><Other:C>>\n", &form, &error)) << error;
  ASSERT_TRUE(dravhost::ApplyFormAnswer(&form, "LOG=on", &error)) << error;
  EXPECT_EQ(form.controls[0].checks, 2);
  EXPECT_FALSE(dravhost::ApplyFormAnswer(&form, "log=on", &error));
  EXPECT_EQ(error, "More than one control is labelled 'log'");
  ASSERT_TRUE(dravhost::ApplyFormAnswer(&form, "other", &error)) << error;
  EXPECT_EQ(form.controls[0].checks, 6);
}

// callui request 26 with the options form's fields.
class FormRequest : public ::testing::Test {
 public:
  // Packs the variadic field pointers into a va_list and passes its address to callui; the
  // pointers must follow the order of the form's controls.
  static callui_t Ask(const char* form, ...) {
    va_list va;
    va_start(va, form);
    callui_t result = callui(ui_form, form, &va);
    va_end(va);
    return result;
  }

 protected:
  // Installs the recording UI so callui's form request reaches it; TearDown removes it so later
  // tests never reach this fixture's destroyed member.
  void SetUp() override { dravhost::SetUserInterface(&ui_); }
  void TearDown() override { dravhost::SetUserInterface(nullptr); }

  // Five pointers in control order: int16_t radio, uint16_t check mask, two ea_t addresses, and
  // the file name buffer.
  callui_t AskOptions() { return Ask(OptionsForm, &mode_, &switches_, &start_, &end_, file_); }

  support::RecordingUi ui_;
  int16_t mode_ = 1;
  uint16_t switches_ = 9;
  ea_t start_ = 0x401000;
  ea_t end_ = 0x401020;
  // 260 bytes hold the 256-character field limit plus its terminator.
  char file_[260] = "old.txt";
};

TEST_F(FormRequest, ReadsTheFieldsAndWritesTheAnswersBack) {
  ui_.form_answers = {"Rebuild code", "Debug-mode=on", "Reanalyse code=off",
                      "Ending address=0x402000", "File name=listing.txt"};
  // Answers are applied in order. The radio becomes 2, and the mask goes 9 → 13 (Debug-mode on) →
  // 12 (Reanalyse code off).
  EXPECT_EQ(AskOptions(), 1);

  ASSERT_EQ(ui_.forms_seen.size(), 1u);
  // The UI sees the form prefilled from the caller's variables, before any answer is applied.
  const Form& seen = ui_.forms_seen[0];
  EXPECT_EQ(seen.title, "Dravlen 1.0 BETA 3");
  EXPECT_EQ(seen.controls[0].radio, 1);
  EXPECT_EQ(seen.controls[1].checks, 9);
  EXPECT_EQ(seen.controls[2].address, 0x401000u);
  EXPECT_EQ(seen.controls[3].address, 0x401020u);
  EXPECT_EQ(seen.controls[4].text, "old.txt");

  EXPECT_EQ(mode_, 2);
  EXPECT_EQ(switches_, 12);
  EXPECT_EQ(start_, 0x401000u);  // unanswered: the caller's value comes back
  EXPECT_EQ(end_, 0x402000u);
  EXPECT_STREQ(file_, "listing.txt");
}

TEST_F(FormRequest, CancelledOrBrokenFormsWriteNothing) {
  ui_.cancel_form = true;
  std::memset(file_, 'z', sizeof file_);  // not even terminated: read up to 256
  EXPECT_EQ(AskOptions(), 0);
  ASSERT_EQ(ui_.forms_seen.size(), 1u);
  // The text field is read no further than 256 characters, so even an unterminated buffer is read
  // safely.
  EXPECT_EQ(ui_.forms_seen[0].controls[4].text, std::string(256, 'z'));
  EXPECT_EQ(mode_, 1);
  EXPECT_EQ(switches_, 9);
  EXPECT_EQ(start_, 0x401000u);
  EXPECT_EQ(end_, 0x401020u);
  EXPECT_EQ(file_[0], 'z');
  EXPECT_EQ(file_[259], 'z');

  ui_.cancel_form = false;
  // The parse error reaches the user as one warning line, with a prefix and the closing newline,
  // and the call returns 0.
  EXPECT_EQ(Ask("T\n<a:R>\n", &mode_), 0);
  EXPECT_EQ(mode_, 1);
  ASSERT_EQ(ui_.Warnings().size(), 1u);
  EXPECT_EQ(ui_.Warnings()[0],
            "Cannot show the form: The last radio-button group is not closed with '>>'\n");
  EXPECT_EQ(ui_.forms_seen.size(), 1u);  // the broken form never reached the UI
}

// A user interface that types more than the field takes.
class OverlongUi : public support::RecordingUi {
 public:
  // Puts ten characters into the first control, whatever its declared length.
  bool AskForm(Form* form) override {
    form->controls[0].text = "0123456789";
    return true;
  }
};

TEST(FormRequestText, IsCutToItsBuffer) {
  OverlongUi ui;
  dravhost::SetUserInterface(&ui);
  // A text field of 4 characters has a 5-byte buffer; the byte after it stays.
  char buffer[6] = "abcd";
  buffer[5] = '#';
  // The answer is written back cut to four characters plus the terminator.
  EXPECT_EQ(FormRequest::Ask("T\n<Name:A:4:4::>\n", buffer), 1);
  dravhost::SetUserInterface(nullptr);
  EXPECT_STREQ(buffer, "0123");
  EXPECT_EQ(buffer[5], '#');
}

}  // namespace
