// The host's form language and the answers given to a form by label.
//
// A form text is read line by line. An optional first line "STARTITEM n"
// names the control that gets the focus; the first other line is the title;
// every later line is free text in which each "<" opens a control:
//
//   <#hint#label:R>      a radio button        <#hint#label:C>   a check box
//   <label:$:32:16::>    an address field      <label:A:256:16::> a text field
//
// The "#hint#" part is optional and "~x~" inside a label marks x as the hot
// key ("<~S~tarting address:$:32:16::>" is "Starting address", hot key 'S').
// Radio buttons and check boxes come in groups: consecutive items of one kind
// form a group, which ends at the item written with an extra ">" ("...:R>>").
// Text between the items, blank lines included, does not end a group. So
//
//   <#a#One :R><#b#Two :R>>
//   <#c#Debug:C>
//
//   <#d#Log:C>>
//
// is a group of two radio buttons and a group of two check boxes. A check-box
// group is a 16-bit set, first box bit value 1, so it holds at most 16 boxes.
//
// Answers name a control by its label, compared with surrounding spaces and
// tabs trimmed, case-sensitively first and, when nothing matches exactly,
// without regard to case if exactly one control matches that way. The part
// after the first "=" is the value, also trimmed, so a text field cannot take
// a value with leading or trailing spaces. A radio button named alone (or with
// "=on") is chosen; a check box named alone is checked, "=off" clears it
// (on/off, 1/0, yes/no and true/false, in any case). Addresses are
// hexadecimal with or without "0x" or a trailing "h"; a text longer than its
// field is refused rather than cut.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravhost/forms.h"

namespace dravhost {
namespace {

// A check-box group fills a 16-bit word, one bit per box.
constexpr size_t kMaxCheckBoxes = 16;
// Longest text field accepted; its buffer is this plus the terminating zero.
constexpr long kMaxTextLength = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ParseDecimal(std::string_view s, long limit, long* value) {
  if (s.empty()) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

// Reads the label of a control: hot-key markers removed, the rest as written.
FormItem MakeItem(std::string_view hint, std::string_view raw_label) {
  FormItem item;
  item.hint = std::string(hint);
  for (size_t i = 0; i < raw_label.size(); ++i) {
    if (raw_label[i] == '~' && i + 2 < raw_label.size() && raw_label[i + 2] == '~') {
      if (item.hotkey == 0) item.hotkey = raw_label[i + 1];
      item.label += raw_label[i + 1];
      i += 2;
    } else {
      item.label += raw_label[i];
    }
  }
  return item;
}

// "STARTITEM" as a word of its own, so a title such as "STARTITEMS" stays a title.
bool IsStartItemLine(std::string_view line) {
  return line.substr(0, 9) == "STARTITEM" &&
         (line.size() == 9 || line[9] == ' ' || line[9] == '\t');
}

const char* GroupName(FormControl::Kind kind) {
  return kind == FormControl::Kind::RadioGroup ? "radio-button" : "check-box";
}

class FormParser {
 public:
  FormParser(Form* form, std::string* error) : form_(form), error_(error) {}

  bool Parse(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    size_t index = 0;
    if (index < lines.size() && IsStartItemLine(lines[index])) {
      long start = 0;
      if (!ParseDecimal(Trim(lines[index].substr(9)), 0x7FFFFFFF, &start)) {
        return Fail("Bad STARTITEM line: expected a number");
      }
      form_->start_item = static_cast<int>(start);
      ++index;
    }
    if (index >= lines.size()) return Fail("The form has no title");
    form_->title = std::string(lines[index]);
    for (++index; index < lines.size(); ++index) {
      line_number_ = index + 1;
      if (!ParseLine(lines[index])) return false;
    }
    if (open_group_) {
      return Fail(std::string("The last ") + GroupName(form_->controls.back().kind) +
                  " group is not closed with '>>'");
    }
    return true;
  }

 private:
  bool Fail(const std::string& message) {
    if (error_ != nullptr) *error_ = message;
    return false;
  }
  bool FailOnLine(const std::string& message) {
    return Fail(message + " on line " + std::to_string(line_number_));
  }

  bool ParseLine(std::string_view line) {
    for (size_t pos = line.find('<'); pos != std::string_view::npos; pos = line.find('<', pos)) {
      size_t consumed = 0;
      if (!ParseControl(line.substr(pos + 1), &consumed)) return false;
      pos += 1 + consumed;
    }
    return true;
  }

  // p starts just after "<"; consumed counts through the closing ">" (">>").
  bool ParseControl(std::string_view p, size_t* consumed) {
    size_t pos = 0;
    std::string_view hint;
    if (!p.empty() && p[0] == '#') {
      size_t end = p.find('#', 1);
      if (end == std::string_view::npos) return FailOnLine("Unterminated hint");
      hint = p.substr(1, end - 1);
      pos = end + 1;
    }
    size_t colon = p.find_first_of(":>", pos);
    if (colon == std::string_view::npos || p[colon] != ':' || colon + 1 >= p.size()) {
      return FailOnLine("Control without a kind");
    }
    FormItem item = MakeItem(hint, p.substr(pos, colon - pos));
    char kind = p[colon + 1];
    pos = colon + 2;
    switch (kind) {
      case 'R':
      case 'C': {
        if (pos >= p.size() || p[pos] != '>') {
          return FailOnLine(std::string("Expected '>' after ':") + kind + "'");
        }
        ++pos;
        bool closes = pos < p.size() && p[pos] == '>';
        if (closes) ++pos;
        *consumed = pos;
        return AddGroupItem(
            kind == 'R' ? FormControl::Kind::RadioGroup : FormControl::Kind::CheckGroup,
            std::move(item), closes);
      }
      case '$':
      case 'A': {
        size_t end = p.find('>', pos);
        if (end == std::string_view::npos) return FailOnLine("Unterminated control");
        std::string_view fields = p.substr(pos, end - pos);
        *consumed = end + 1;
        if (fields.empty() || fields[0] != ':') {
          return FailOnLine(std::string("Expected ':' after ':") + kind);
        }
        fields.remove_prefix(1);
        std::string_view first = fields.substr(0, fields.find(':'));
        FormControl control;
        control.items.push_back(std::move(item));
        if (kind == '$') {
          control.kind = FormControl::Kind::Address;
        } else {
          long length = 0;
          if (!ParseDecimal(first, kMaxTextLength, &length)) {
            return FailOnLine("Bad maximum length of text field '" + control.items[0].label + "'");
          }
          control.kind = FormControl::Kind::Text;
          control.max_length = static_cast<int>(length);
        }
        if (open_group_) {
          return FailOnLine(std::string("A ") + GroupName(form_->controls.back().kind) +
                            " group is not closed with '>>' before field '" +
                            control.items[0].label + "'");
        }
        form_->controls.push_back(std::move(control));
        return true;
      }
      default:
        return FailOnLine(std::string("Unknown control kind '") + kind + "'");
    }
  }

  bool AddGroupItem(FormControl::Kind kind, FormItem item, bool closes) {
    if (open_group_ && form_->controls.back().kind != kind) {
      return FailOnLine(std::string("A ") + GroupName(form_->controls.back().kind) +
                        " group is not closed with '>>' before a " + GroupName(kind));
    }
    if (!open_group_) {
      FormControl control;
      control.kind = kind;
      form_->controls.push_back(std::move(control));
    }
    FormControl& group = form_->controls.back();
    group.items.push_back(std::move(item));
    if (kind == FormControl::Kind::CheckGroup && group.items.size() > kMaxCheckBoxes) {
      return FailOnLine("A check-box group has more than 16 boxes");
    }
    open_group_ = !closes;
    return true;
  }

  Form* form_;
  std::string* error_;
  size_t line_number_ = 0;
  bool open_group_ = false;
};

// "on"/"off" and their synonyms; -1 for anything else.
int ParseSwitch(std::string_view value) {
  std::string v = Lower(value);
  if (v == "on" || v == "1" || v == "yes" || v == "true") return 1;
  if (v == "off" || v == "0" || v == "no" || v == "false") return 0;
  return -1;
}

// Addresses are hexadecimal, as a disassembler shows them: 0x401000,
// 401000h or plain 401000.
bool ParseAddress(std::string_view value, ea_t* address) {
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    value.remove_prefix(2);
  } else if (value.size() > 1 && (value.back() == 'h' || value.back() == 'H')) {
    value.remove_suffix(1);
  }
  if (value.empty()) return false;
  uint64_t v = 0;
  for (char c : value) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + d;
    if (v > 0xFFFFFFFFull) return false;
  }
  *address = static_cast<ea_t>(v);
  return true;
}

struct LabelMatch {
  size_t control;
  size_t item;
};

std::vector<LabelMatch> FindLabel(const Form& form, std::string_view label, bool ignore_case) {
  std::vector<LabelMatch> found;
  std::string wanted = ignore_case ? Lower(label) : std::string(label);
  for (size_t c = 0; c < form.controls.size(); ++c) {
    const auto& items = form.controls[c].items;
    for (size_t i = 0; i < items.size(); ++i) {
      std::string_view have = Trim(items[i].label);
      if (ignore_case ? Lower(have) == wanted : have == wanted) found.push_back({c, i});
    }
  }
  return found;
}

}  // namespace

bool ParseForm(const std::string& text, Form* form, std::string* error) {
  Form parsed;
  if (!FormParser(&parsed, error).Parse(text)) return false;
  *form = std::move(parsed);
  return true;
}

bool ApplyFormAnswer(Form* form, const std::string& answer, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  std::string_view whole(answer);
  size_t eq = whole.find('=');
  bool has_value = eq != std::string_view::npos;
  std::string_view label = Trim(whole.substr(0, eq));
  std::string_view value = has_value ? Trim(whole.substr(eq + 1)) : std::string_view();
  if (label.empty()) return fail("Answer '" + answer + "' names no control");

  std::vector<LabelMatch> found = FindLabel(*form, label, false);
  if (found.empty()) found = FindLabel(*form, label, true);
  std::string name(label);
  if (found.empty()) return fail("No control is labelled '" + name + "'");
  if (found.size() > 1) return fail("More than one control is labelled '" + name + "'");

  FormControl& control = form->controls[found[0].control];
  size_t item = found[0].item;
  std::string bad = "Bad value for '" + name + "': '" + std::string(value) + "'";
  switch (control.kind) {
    case FormControl::Kind::RadioGroup:
      if (has_value && ParseSwitch(value) != 1) {
        return fail(bad + " (a radio button can only be chosen: give its label alone or =on)");
      }
      control.radio = static_cast<int16_t>(item);
      return true;
    case FormControl::Kind::CheckGroup: {
      int on = has_value ? ParseSwitch(value) : 1;
      if (on < 0) return fail(bad + " (expected on or off)");
      uint16_t bit = static_cast<uint16_t>(1u << item);
      control.checks = static_cast<uint16_t>(on ? (control.checks | bit) : (control.checks & ~bit));
      return true;
    }
    case FormControl::Kind::Address: {
      ea_t address = 0;
      if (!has_value) return fail("'" + name + "' needs a value");
      if (!ParseAddress(value, &address)) {
        return fail(bad + " (expected a hexadecimal address such as 0x401000)");
      }
      control.address = address;
      return true;
    }
    case FormControl::Kind::Text:
      if (!has_value) return fail("'" + name + "' needs a value");
      if (value.size() > static_cast<size_t>(control.max_length)) {
        return fail("Value for '" + name + "' is longer than " +
                    std::to_string(control.max_length) + " characters");
      }
      control.text = std::string(value);
      return true;
  }
  return fail("Control '" + name + "' cannot be answered");
}

}  // namespace dravhost
