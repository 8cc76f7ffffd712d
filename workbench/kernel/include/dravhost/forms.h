// The host's form language, as callui request 26 interprets it.
//
// A form text such as
//   "STARTITEM 0\nTitle\n<#hint#At range :R>>\n<~S~tarting address:$:32:16::>\n"
// becomes a Form with its controls in text order. The kernel fills each
// control's value from the caller's pointers, asks the user interface, and
// writes the values back in control order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/kernel.h"

namespace dravhost {

struct FormItem {
  std::string label;  // as shown, hot-key markers removed ("Starting address")
  std::string hint;   // the #hint# text, empty when none
  char hotkey = 0;    // the character marked with ~x~, 0 when none
};

struct FormControl {
  enum class Kind { RadioGroup, CheckGroup, Address, Text };
  Kind kind = Kind::Text;
  std::vector<FormItem> items;  // radio buttons or check boxes; one item for fields
  int16_t radio = 0;            // RadioGroup: index of the chosen button
  uint16_t checks = 0;          // CheckGroup: bit set, first box bit value 1
  ea_t address = 0;             // Address
  std::string text;             // Text
  int max_length = 0;           // Text: at most this many characters
};

struct Form {
  std::string title;
  int start_item = 0;
  std::vector<FormControl> controls;
};

// Parses a form text. Returns false with a message for a text it cannot read.
HOST_API bool ParseForm(const std::string& text, Form* form, std::string* error);

// Applies one answer given by label, as the command line and the tests give
// them: "At range" picks a radio button; "Debug-mode=on" / "=off" sets a check
// box; "Starting address=0x401000" sets an address; "File name=out.txt" sets a
// text. Labels compare with surrounding spaces ignored.
HOST_API bool ApplyFormAnswer(Form* form, const std::string& answer, std::string* error);

}  // namespace dravhost
