// The terminal UI in the test process: the channels' bytes, the spinner's
// lines, and forms answered from the command line or line by line.
#include "terminal_ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "addresses.h"
#include "dravhost/forms.h"
#include "window_output.h"

namespace {

using cli::TerminalUi;
using cli::TerminalUiOptions;

// A file that collects what is written to it.
class Capture {
 public:
  // std::tmpfile opens the file for both writing and reading, so the UI writes through the same
  // handle that Text reads back. The file is removed when fclose runs in the destructor.
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  // The flush pushes buffered writes into the file before the rewind. Reading to end of file
  // leaves the position at the end, so later writes append and Text can be called again to see
  // everything so far.
  std::string Text() {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  std::FILE* file_;
};

// The title line is followed by four controls, indexed 0 to 3 below: a two-way radio group, three
// check boxes, a hexadecimal start address and an eight-wide note.
const char kForm[] =
    "STARTITEM 0\nTitle\n<#First mode#Alpha:R><#Second mode#Beta:R>>\n"
    "<#first box#One:C><#second box#Two:C><#third box#Three:C>>\n"
    "<~S~tart address:$:32:16::>\n<~N~ote:A:8:16::>\n";

dravhost::Form MakeForm() {
  dravhost::Form form;
  std::string error;
  EXPECT_TRUE(dravhost::ParseForm(kForm, &form, &error)) << error;
  // checks is a bit mask with bit 0 for One. The value 2 turns on only Two, which is why its
  // question later defaults to [Y/n] while One and Three default to [y/N].
  form.controls.at(1).checks = 2;
  form.controls.at(2).address = 0x1000;
  form.controls.at(3).text = "keep";
  return form;
}

// Without the spinner option, messages go to standard output exactly as given and joined together.
// Warnings go to standard error, and the wait box draws nothing at all.
TEST(TerminalUiTest, ChannelsCarryTheTextsUnchanged) {
  Capture out, err;
  std::istringstream in;
  TerminalUi ui({}, in, out.file(), err.file());
  ui.Message("50% done");
  ui.Message(" and more\n");
  ui.Warning("Cannot open dravlen.xml\n");
  ui.ShowWaitBox("Dravlen: working...");
  ui.HideWaitBox();
  EXPECT_EQ(out.Text(), "50% done and more\n");
  EXPECT_EQ(err.Text(), "Cannot open dravlen.xml\n");  // no spinner off a terminal
}

// Every spinner write begins with a carriage return and an erase-line escape. The wait text's own
// newline is dropped from the drawn line, a warning clears the line before printing, and hiding
// leaves exactly those four bytes last.
TEST(TerminalUiTest, SpinnerLineIsClearedBeforeMessagesAndWhenHidden) {
  Capture out, err;
  std::istringstream in;
  TerminalUiOptions options;
  options.spinner = true;
  TerminalUi ui(options, in, out.file(), err.file());
  ui.ShowWaitBox("Dravlen: working...\n");
  ui.Warning("careful\n");
  ui.HideWaitBox();
  const std::string shown = err.Text();
  EXPECT_EQ(shown.rfind("\r\033[K| Dravlen: working... ", 0), 0u) << shown;
  EXPECT_NE(shown.find("\r\033[Kcareful\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;
  EXPECT_EQ(out.Text(), "");
}

// Off a terminal the window's text is gathered, and written out before
// whatever must follow it: here standard output and error are one file, as
// with 2>&1, so the order of the two shows.
TEST(TerminalUiTest, OutputOffATerminalIsGatheredAndFlushedBeforeWhatFollows) {
  // One file stands for both streams. The expected text proves that gathered messages come out
  // before each warning and before the form, and that the remainder comes out when ui is destroyed
  // at the end of the inner block.
  Capture both;
  std::istringstream in;
  TerminalUiOptions options;
  options.cancel_form = true;
  // Three full blocks plus five bytes, so the gathered text spans several blocks and must still
  // arrive whole and in order.
  const std::string large(3 * cli::kWindowBlockSize + 5, 'x');
  {
    TerminalUi ui(options, in, both.file(), both.file());
    ui.Message("Cleaning code\n");
    EXPECT_EQ(both.Text(), "") << "gathered, not written line by line";
    ui.Warning("careful\n");
    ui.Message("before the wait box\n");
    ui.ShowWaitBox("working");
    ui.Message("while waiting\n");
    ui.HideWaitBox();
    ui.Message("before the form\n");
    dravhost::Form form = MakeForm();
    EXPECT_FALSE(ui.AskForm(&form));
    ui.Warning("after the form\n");
    ui.Message("50%");
    ui.Message(large);
    ui.Message("\nlast\n");
  }
  EXPECT_EQ(both.Text(),
            "Cleaning code\ncareful\nbefore the wait box\nwhile waiting\n"
            "before the form\nafter the form\n50%" +
                large + "\nlast\n");
}

TEST(TerminalUiTest, SelectionAndCursorComeFromTheOptions) {
  Capture out, err;
  std::istringstream in;
  TerminalUiOptions options;
  options.cursor = 0x401234;
  TerminalUi plain(options, in, out.file(), err.file());
  // Preset values; with no selection only the false return is checked, not whether these are
  // touched.
  ea_t start = 1, end = 2;
  EXPECT_FALSE(plain.ReadSelection(&start, &end));
  EXPECT_EQ(plain.CurrentAddress(), 0x401234u);

  options.selection = cli::AddressRange{0x401000, 0x401020};
  TerminalUi selected(options, in, out.file(), err.file());
  ASSERT_TRUE(selected.ReadSelection(&start, &end));
  EXPECT_EQ(start, 0x401000u);
  EXPECT_EQ(end, 0x401020u);
}

// The answers are used even though interactive is set. Controls that no answer names keep their
// prefilled values: One=on and Two=off turn mask 2 into 1, Three stays off, and the note stays
// "keep".
TEST(TerminalUiTest, CommandLineAnswersFillTheFormOrExplainTheFault) {
  Capture out, err;
  std::istringstream in("2\n");  // never read: answers win over the terminal
  TerminalUiOptions options;
  options.interactive = true;
  options.answers = {"Beta", "One=on", "Two=off", "Start address=0x2000"};
  TerminalUi ui(options, in, out.file(), err.file());
  dravhost::Form form = MakeForm();
  ASSERT_TRUE(ui.AskForm(&form));
  EXPECT_EQ(form.controls[0].radio, 1);
  EXPECT_EQ(form.controls[1].checks, 1);
  EXPECT_EQ(form.controls[2].address, 0x2000u);
  EXPECT_EQ(form.controls[3].text, "keep");
  EXPECT_TRUE(ui.answer_error().empty());
  // What the run records: every control's value, as --answer would take it.
  EXPECT_EQ(ui.confirmed_answers(),
            (std::vector<std::string>{"Beta", "One=on", "Two=off", "Three=off",
                                      "Start address=0x2000", "Note=keep"}));

  // An answer naming a control the form lacks fails the whole form, and the error mentions that
  // name.
  options.answers = {"Beta", "Four=on"};
  TerminalUi bad(options, in, out.file(), err.file());
  form = MakeForm();
  EXPECT_FALSE(bad.AskForm(&form));
  EXPECT_NE(bad.answer_error().find("Four"), std::string::npos) << bad.answer_error();

  // Cancelling is not an error: AskForm returns false, with no error text and no recorded answers.
  options.answers.clear();
  options.cancel_form = true;
  TerminalUi cancelling(options, in, out.file(), err.file());
  EXPECT_FALSE(cancelling.AskForm(&form));
  EXPECT_TRUE(cancelling.answer_error().empty());
  EXPECT_TRUE(cancelling.confirmed_answers().empty());
}

// Each typed line answers one question, in the order radio, One, Two, Three, address, note, and a
// final Run? confirmation. An empty line keeps the shown default.
TEST(TerminalUiTest, InteractiveFormAsksEachControlAndKeepsEmptyAnswers) {
  struct Case {
    std::string typed;
    bool confirmed;
    int16_t radio;
    uint16_t checks;
    ea_t address;
    std::string text;
  } cases[] = {
      // Everything kept.
      {"\n\n\n\n\n\n\n", true, 0, 2, 0x1000, "keep"},
      // Bad entries are asked again: "9", "maybe", "nowhere", a text too long.
      {"9\n2\ny\nmaybe\nn\nY\nnowhere\n0x401000\nfar too long\nnew\ny\n", true, 1, 5, 0x401000,
       "new"},
      // Declined at the end.
      {"2\n\n\n\n\n\nn\n", false, 0, 0, 0, ""},
      // The input ends before the form does.
      {"2\ny\n", false, 0, 0, 0, ""},
  };
  // Second case traced: "9" is outside 1-2 and "2" picks index 1. Then "y" turns One on, "maybe"
  // is refused, "n" turns Two off, and "Y" turns Three on, giving mask 1+4=5. "nowhere" is refused
  // before 0x401000, the too-long note before "new", and the final "y" confirms.
  for (const Case& c : cases) {
    Capture out, err;
    std::istringstream in(c.typed);
    TerminalUiOptions options;
    options.interactive = true;
    TerminalUi ui(options, in, out.file(), err.file());
    dravhost::Form form = MakeForm();
    ASSERT_EQ(ui.AskForm(&form), c.confirmed) << c.typed;
    // Questions must not reach standard output, which carries only messages.
    EXPECT_EQ(out.Text(), "") << "questions go to standard error";
    if (!c.confirmed) continue;
    EXPECT_EQ(form.controls[0].radio, c.radio) << c.typed;
    EXPECT_EQ(form.controls[1].checks, c.checks) << c.typed;
    EXPECT_EQ(form.controls[2].address, c.address) << c.typed;
    EXPECT_EQ(form.controls[3].text, c.text) << c.typed;
  }

  // The exact prompts: the asterisk marks the current choice, the radio default is the index plus
  // one, a capital letter marks a check box's current state, and the address default is written in
  // hexadecimal.
  Capture out, err;
  std::istringstream in("\n\n\n\n\n\n\n");
  TerminalUiOptions options;
  options.interactive = true;
  TerminalUi ui(options, in, out.file(), err.file());
  dravhost::Form form = MakeForm();
  ASSERT_TRUE(ui.AskForm(&form));
  const std::string asked = err.Text();
  for (const char* question :
       {"  * 1) Alpha - First mode\n", "    2) Beta - Second mode\n",
        "Choose 1-2 [1]: ", "One - first box [y/N]: ", "Two - second box [Y/n]: ",
        "Start address [0x1000]: ", "Note [keep]: ", "Run? [Y/n]: "}) {
    EXPECT_NE(asked.find(question), std::string::npos) << question << "\n" << asked;
  }
}

// Up to eight hexadecimal digits of either case, with an optional 0x or 0X prefix. Rejected:
// "100000000", which needs 33 bits; a bare prefix; an empty string; any non-hex character,
// including a leading space; and a sign.
TEST(AddressesTest, HexadecimalWithOrWithoutPrefix) {
  struct Case {
    const char* text;
    std::optional<ea_t> value;
  } cases[] = {
      {"0x401000", 0x401000},      {"401000", 0x401000},
      {"0XfFfFfFfF", 0xFFFFFFFF},  {"0", 0},
      {"100000000", std::nullopt}, {"0x", std::nullopt},
      {"", std::nullopt},          {"40100g", std::nullopt},
      {" 401000", std::nullopt},   {"-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::ParseAddress(c.text), c.value) << c.text;

  // A range is two addresses joined by exactly one colon, each parsed as above.
  auto range = cli::ParseRange("0x401000:401020");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->start, 0x401000u);
  EXPECT_EQ(range->end, 0x401020u);
  EXPECT_FALSE(cli::ParseRange("401000").has_value());
  EXPECT_FALSE(cli::ParseRange("401000:").has_value());
  EXPECT_FALSE(cli::ParseRange("1:2:3").has_value());
  // A range that runs backwards or holds nothing is a typing error.
  EXPECT_FALSE(cli::ParseRange("5:3").has_value());
  // Both ends equal 0x401000 written two ways, so the range is empty and refused. 0:FFFFFFFF, the
  // widest span, is accepted.
  EXPECT_FALSE(cli::ParseRange("401000:0x401000").has_value());
  EXPECT_TRUE(cli::ParseRange("0:FFFFFFFF").has_value());
}

// check_file_name returns an empty string to accept a value, or a message to refuse it. Refusals
// of --answer values are reported as --answer "<answer>": <message>.
TEST(TerminalUiTest, FileNamesTheHostRefusesAreNeverTaken) {
  const char form_text[] = "STARTITEM 0\nTitle\n<~O~utput file:A:32:16::>\n<~N~ote:A:32:16::>\n";
  auto refuse_input = [](const std::string& value) {
    return value == "input" ? std::string("input is the input file") : std::string();
  };
  Capture out, err;
  TerminalUiOptions options;
  options.check_file_name = refuse_input;
  std::istringstream none;

  // From the command line: the answer fails the form.
  options.answers = {"Output file=input"};
  TerminalUi answered(options, none, out.file(), err.file());
  dravhost::Form form;
  std::string error;
  ASSERT_TRUE(dravhost::ParseForm(form_text, &form, &error)) << error;
  EXPECT_FALSE(answered.AskForm(&form));
  EXPECT_EQ(answered.answer_error(), "--answer \"Output file=input\": input is the input file");

  // Only controls that name a file are checked.
  options.answers = {"Output file=listing.txt", "Note=input"};
  TerminalUi other(options, none, out.file(), err.file());
  ASSERT_TRUE(dravhost::ParseForm(form_text, &form, &error)) << error;
  EXPECT_TRUE(other.AskForm(&form)) << other.answer_error();

  // On the terminal: asked again, and a kept value is checked too.
  options.answers.clear();
  options.interactive = true;
  // "input" is refused and the question repeats, then listing.txt is taken. The empty line keeps
  // the note, and "y" confirms.
  std::istringstream typed("input\nlisting.txt\n\ny\n");
  TerminalUi asked(options, typed, out.file(), err.file());
  ASSERT_TRUE(dravhost::ParseForm(form_text, &form, &error)) << error;
  form.controls[0].text = "input";
  std::istringstream kept_typed("\nout.txt\n\ny\n");
  TerminalUi kept(options, kept_typed, out.file(), err.file());
  // The copy is taken before asked changes form, so kept_form still has "input" prefilled. The
  // kept case's empty first line therefore keeps a refused value, which is checked and asked again
  // until out.txt.
  dravhost::Form kept_form = form;
  ASSERT_TRUE(asked.AskForm(&form));
  EXPECT_EQ(form.controls[0].text, "listing.txt");
  ASSERT_TRUE(kept.AskForm(&kept_form));
  EXPECT_EQ(kept_form.controls[0].text, "out.txt");
  const std::string shown = err.Text();
  // Both UIs write to the same err, so this finds the refusal followed by the repeated question
  // with its current default.
  EXPECT_NE(shown.find("input is the input file\nOutput file [input]: "), std::string::npos)
      << shown;
}

// A start outside the database is refused as --cursor is; the end of a
// range may lie past the last byte, and the module's own value stands.
TEST(TerminalUiTest, StartingAddressesOutsideTheDatabaseAreRefused) {
  // check_start is applied only to the starting address. Ending address=10 is accepted even though
  // the callback would refuse 10.
  const char form_text[] =
      "STARTITEM 0\nTitle\n<~S~tarting address:$:32:16::>\n<~E~nding address:$:32:16::>\n";
  TerminalUiOptions options;
  options.check_start = [](ea_t address) {
    return address < 0x401000 ? std::string("no segment holds this address") : std::string();
  };
  Capture out, err;
  std::istringstream none;
  struct Case {
    std::vector<std::string> answers;
    std::string error;
  } cases[] = {
      {{"Starting address=10"},
       "--answer \"Starting address=0x10\": no segment holds this address"},
      {{"Starting address=401000", "Ending address=10"}, ""},
      {{"Ending address=401010"}, ""},  // the prefilled start (0) is the module's
  };
  // The error echoes the typed "10" as 0x10. In the last case the start keeps its parsed value 0
  // unchecked, because no answer supplied it.
  for (const Case& c : cases) {
    options.answers = c.answers;
    TerminalUi ui(options, none, out.file(), err.file());
    dravhost::Form form;
    std::string error;
    ASSERT_TRUE(dravhost::ParseForm(form_text, &form, &error)) << error;
    EXPECT_EQ(ui.AskForm(&form), c.error.empty()) << c.answers[0];
    EXPECT_EQ(ui.answer_error(), c.error);
  }

  options.answers.clear();
  options.interactive = true;
  // "10" is refused and asked again with default [0x0], then 401000 is taken. The empty line keeps
  // the ending address, and "y" confirms.
  std::istringstream typed("10\n401000\n\ny\n");
  TerminalUi asked(options, typed, out.file(), err.file());
  dravhost::Form form;
  std::string error;
  ASSERT_TRUE(dravhost::ParseForm(form_text, &form, &error)) << error;
  ASSERT_TRUE(asked.AskForm(&form));
  EXPECT_EQ(form.controls[0].address, 0x401000u);
  EXPECT_NE(err.Text().find("no segment holds this address\nStarting address [0x0]: "),
            std::string::npos)
      << err.Text();
}

}  // namespace
