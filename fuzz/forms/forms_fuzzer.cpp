// Fuzzes ParseForm and ApplyFormAnswer. The input is a form text, then answers,
// separated by zero bytes; the answers go to that form when it parses and
// always to the options form. Checked: a refused form or answer changes
// nothing, a parsed form keeps its groups within their value's bits, and an
// accepted answer leaves every text within its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dravhost/forms.h"

namespace {

using dravhost::Form;
using dravhost::FormControl;

const char kOptionsForm[] =
    "STARTITEM 0\nDravlen 1.0 BETA 3\nType of clean:\n"
    "<#Clean code at current address only#At current address :R>"
    "<#Clean code at range of addresses#At range :R><#Rebuild code to text file#Rebuild code :R>>"
    "\n\n\n\n<#Reanalyse code (very slow!)#Reanalyse code:C>\n\n"
    "<#Do not clean non-code (data, undefined) areas#Skip non-code bytes:C>\n\n"
    "<#Show a lot of useless messages#Debug-mode:C>\n\n"
    "<#Write a lot of useless messages to DRAVLEN.LOG#Write debug messages to log:C>>\n\n"
    "<~S~tarting address:$:32:16::>\n<~E~nding address:$:32:16::>\n<~F~ile name:A:256:16::>\n";

// Everything an answer may change, for comparing before and after.
std::string Snapshot(const Form& form) {
  std::string s;
  for (const FormControl& c : form.controls) {
    s += std::to_string(c.radio) + "," + std::to_string(c.checks) + "," +
         std::to_string(c.address) + "," + c.text + ";";
  }
  return s;
}

void CheckShape(const Form& form) {
  for (const FormControl& c : form.controls) {
    if (c.items.empty()) std::abort();
    if (c.kind == FormControl::Kind::CheckGroup && c.items.size() > 16) std::abort();
    if ((c.kind == FormControl::Kind::Address || c.kind == FormControl::Kind::Text) &&
        c.items.size() != 1) {
      std::abort();
    }
    if (c.text.size() > static_cast<size_t>(c.max_length)) std::abort();
  }
}

void Answer(Form* form, const std::string& answer) {
  std::string before = Snapshot(*form), error;
  if (!dravhost::ApplyFormAnswer(form, answer, &error)) {
    if (error.empty() || Snapshot(*form) != before) std::abort();
  }
  CheckShape(*form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }

  Form form;
  form.title = "untouched";
  std::string error;
  bool parsed = dravhost::ParseForm(parts[0], &form, &error);
  if (!parsed && (error.empty() || form.title != "untouched")) std::abort();
  if (parsed) CheckShape(form);

  Form options;
  if (!dravhost::ParseForm(kOptionsForm, &options, &error)) std::abort();
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parsed) Answer(&form, parts[i]);
    Answer(&options, parts[i]);
  }
  return 0;
}
