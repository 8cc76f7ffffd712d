// The rule checker.
//
// Three passes over the parsed file, each adding issues with their place:
// 1. the XML structure as the loader walks it (what it reads, what it
//    ignores) and the names (duplicates, nameless, unreachable names);
// 2. every text, scanned as the module scans it (TextScan below);
// 3. the issues sorted into file order.
//
// A text position is a character index of the stored text, from which the
// loader removed every space, tab, CR and LF; the message gives it as the
// module's syntax error line does, and the place in the file is found again
// by walking the element's text nodes and skipping the same characters.
//
// Worked example: in
//     3:   <pattern name="k"><search>EB 00
//     4:        -h</search></pattern>
// the stored search text is "EB00-h". The scan reads EB and 00 as bytes and
// stops at position 4, "-h", a directive of replace texts only: in a search
// text the module reports "Syntax error!" there. Position 4 is the fifth
// non-blank character of the text node that starts on line 3 after
// "<search>", which is the "-" on line 4, column 6:
//     FILE:4:6: error: pattern "k", search text "EB00-h", position 4: syntax
//     error: "-h" is a directive of replace texts only
#include "rule_check.h"

#include <sys/stat.h>
#include <tinyxml.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "dravhost/expressions.h"
#include "engine/expr.h"
#include "engine/syntax.h"
#include "engine/var_map.h"
#include "output/limits.h"
#include "rules/loader.h"

namespace cli {
namespace {

// The module's own readers of the pattern language and the rule file, so that
// the checker judges texts exactly as a run would.
using dravlen::CopyUntil;
using dravlen::GetElementText;
using dravlen::IsHexPair;
using dravlen::kArgBufferSize;
using dravlen::kMaxRuleFileSize;
using dravlen::kMaxWorkingText;
using dravlen::LoadRuleDocument;
using dravlen::NameAndWidth;
using dravlen::ParseNameList;
using dravlen::PrepareExpression;
using dravlen::RuleDocument;
using dravlen::SplitNameAndWidth;
using dravlen::TextKind;
using dravlen::VarMap;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Quoted(std::string_view text) {
  return fmt::format("\"{}\"", text);
}

// The place in the file of a character.
struct Place {
  int line = 0;
  int column = 0;
};

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The file as the parser saw it (the loader's preparation: the text ends at
// the first zero byte, CR LF and a lone CR become LF), cut into lines.
class SourceLines {
 public:
  explicit SourceLines(const std::string& file) {
    std::string line;
    for (const char* p = file.c_str(); *p != '\0'; ++p) {
      if (*p == '\r' || *p == '\n') {
        lines_.push_back(std::move(line));
        line.clear();
        if (p[0] == '\r' && p[1] == '\n') ++p;
      } else {
        line += *p;
      }
    }
    lines_.push_back(std::move(line));
  }

  // The place of the character at position of an element's stored text (a
  // position at or past its end: just after its last character). The
  // stored text joins the text nodes directly under the element (CDATA and
  // comments left out) with the blanks removed; each text node runs in the
  // file from its start, which the parser recorded, to the next "<". An
  // entity stands for one character (a character reference for the bytes
  // of its character, none when that is a blank). Columns count characters
  // from 1, a tab as one, as the parser counts them with a tab size of 1.
  Place Locate(const TiXmlElement* element, uint32_t position) const {
    Place after{element->Row(), element->Column()};
    uint32_t index = 0;
    for (const TiXmlNode* node = element->FirstChild(); node; node = node->NextSibling()) {
      const TiXmlText* text = node->ToText();
      if (text == nullptr || text->CDATA()) continue;
      size_t row = static_cast<size_t>(text->Row() - 1);
      if (row >= lines_.size()) continue;
      int column = 1;
      size_t at = 0;
      while (at < lines_[row].size() && column < text->Column()) {
        ++at;
        while (at < lines_[row].size() && IsContinuationByte(lines_[row][at])) ++at;
        ++column;
      }
      for (;;) {
        if (at >= lines_[row].size()) {
          if (++row >= lines_.size()) break;
          at = 0;
          column = 1;
          continue;  // a line end is a blank
        }
        const std::string& line = lines_[row];
        const char c = line[at];
        if (c == '<') break;
        size_t length = 1, stored = IsBlank(c) ? 0 : 1;
        if (c == '&') {
          const size_t semicolon = line.find(';', at);
          if (semicolon != std::string::npos && semicolon - at <= 10) {
            length = semicolon - at + 1;
            stored = EntityBytes(line.substr(at + 1, semicolon - at - 1));
          }
        }
        for (size_t i = 0; i < stored; ++i) {
          if (index == position) return Place{static_cast<int>(row + 1), column};
          ++index;
        }
        if (stored > 0) after = Place{static_cast<int>(row + 1), column + 1};
        for (size_t i = 0; i < length; ++i) {
          if (!IsContinuationByte(line[at + i])) ++column;
        }
        at += length;
      }
    }
    return after;
  }

 private:
  // The bytes an entity (its name without "&" and ";") puts into a text.
  static size_t EntityBytes(const std::string& name) {
    if (name.empty() || name[0] != '#') return 1;
    const bool hex = name.size() > 1 && name[1] == 'x';
    const unsigned long code = std::strtoul(name.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
    if (code == ' ' || code == '\t' || code == '\r' || code == '\n') return 0;
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  }

  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------
// Expressions.

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsWordChar(char c) {
  return IsLetter(c) || IsDigit(c);
}

// Why expr can never evaluate with the variables vars holds (in the order
// they were set, which decides the order of substitution), or "" when it
// may. The expression is prepared as the module prepares it, with 0 for
// every value (written as "0x0"), and then read as the evaluator reads it:
// names are only the evaluator's functions, followed by "("; any other name
// is unknown, and a digit run that is no number is an error too.
std::string NeverEvaluates(const std::string& expr, const VarMap& vars, bool in_search) {
  std::string text = expr, scratch;
  try {
    PrepareExpression(text, vars, scratch);
  } catch (const std::length_error&) {
    return fmt::format(
        "expression {} grows past {} characters as the variables are put in (the module stops "
        "with an internal error)",
        Quoted(expr), kMaxWorkingText);
  }
  std::vector<std::string> problems;
  for (size_t i = 0; i < text.size();) {
    if (!IsWordChar(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && IsWordChar(text[i])) ++i;
    const std::string token = text.substr(start, i - start);
    if (IsDigit(token[0])) {
      if (!is_expression_number(token.c_str()))
        problems.push_back(fmt::format("{} is no number", Quoted(token)));
    } else if (i < text.size() && text[i] == '(') {
      if (!find_expression_function(token.c_str(), nullptr)) {
        problems.push_back(fmt::format("{} is no function of the evaluator", Quoted(token)));
      }
    } else if (find_expression_function(token.c_str(), nullptr)) {
      problems.push_back(fmt::format("the function {} is not called (no \"(\")", Quoted(token)));
    } else if (token == "End" && in_search) {
      problems.push_back("\"End\" is set only once the search has matched");
    } else {
      problems.push_back(fmt::format("{} is no variable here", Quoted(token)));
    }
  }
  if (problems.empty()) return "";
  std::string why = fmt::format("expression {} can never evaluate", Quoted(expr));
  if (text != expr) why += fmt::format(" (the host is given {})", Quoted(text));
  why += ": ";
  for (size_t i = 0; i < problems.size(); ++i) why += (i ? "; " : "") + problems[i];
  return why;
}

// ---------------------------------------------------------------------------
// Texts.

// What one text is checked against.
struct TextContext {
  TextKind kind = TextKind::Search;
  bool has_vars = true;  // a pattern's texts; a group's search texts have none
  const std::set<std::string>* patterns = nullptr;
  const std::set<std::string>* groups = nullptr;
  bool default_patterns_exist = false;
  bool default_groups_exist = false;
  // The variables set before the text starts, in the order they were set
  // (for a replace text: those of the whole search, then "End").
  std::vector<std::string> variables;
};

struct TextIssue {
  uint32_t position;
  bool error;
  std::string text;
};

// One scan of a text, as the search matcher or the replacement writer steps
// over it, without carrying out a token. It collects the issues, the names the directives use and
// the variables the text sets.
class TextScan {
 public:
  // The map starts as the module's does: "Begin", "Current", then what the
  // context brings, in that order (the order decides the substitution's).
  TextScan(const std::string& text, const TextContext& context) : t_(text), c_(context) {
    vars_.Set("Begin", 0);
    vars_.Set("Current", 0);
    for (const std::string& v : c_.variables) vars_.Set(v, 0);
  }

  void Run() {
    const char* s = t_.c_str();
    const uint32_t length = static_cast<uint32_t>(t_.size());
    uint32_t pos = 0;
    while (pos < length) {
      const char* p = s + pos;
      if (p[0] == '-' && p[1] == '-') {
        pos += 2;
      } else if (p[0] == '-' && IsDirective(p[1])) {
        pos += 2 + Directive(p[1], pos);
      } else if (p[0] == '[' && c_.has_vars) {
        pos += c_.kind == TextKind::Search ? Capture(pos) : Expression(pos, ']', Form::Width);
      } else if (p[0] == '(' && c_.has_vars && c_.kind == TextKind::Search) {
        pos += Expression(pos, ')', Form::Width);
      } else if (IsHexPair(p)) {
        pos += 2;
        if (c_.kind == TextKind::Search && s[pos] == ':') {
          ++pos;
          if (!IsHexPair(s + pos)) return Syntax(pos, "the mask after \":\" is not a hex pair");
          pos += 2;
        } else if (c_.kind == TextKind::Replace && s[pos] == '(') {
          pos += Expression(pos, ')', Form::Whole);
        }
      } else {
        return Syntax(pos, WhyNot(p));
      }
    }
  }

  const std::vector<TextIssue>& issues() const { return issues_; }
  const std::vector<std::string>& groups() const { return groups_; }
  const std::vector<std::string>& patterns() const { return patterns_; }
  bool default_groups() const { return default_groups_; }
  bool default_patterns() const { return default_patterns_; }
  // The variables set by the end of the text, in the order they were set.
  const std::vector<std::string>& set_order() const { return set_order_; }

 private:
  enum class Form { Width, Whole };

  bool IsDirective(char d) const {
    if (d == 'c' || d == 'C' || d == 'i') return true;
    if (!c_.has_vars || d == '\0') return false;
    if (std::strchr("sgmjJfF", d) != nullptr) return true;
    return std::strchr(c_.kind == TextKind::Search ? "=pPaA" : "hH", d) != nullptr;
  }

  std::string WhyNot(const char* p) const {
    const bool search = c_.kind == TextKind::Search;
    if (p[0] == '-') {
      const char d = p[1];
      if (d == '\0') return "a lone \"-\" at the end of the text";
      if (d != '\0' && std::strchr("=pPaA", d) != nullptr && !search)
        return fmt::format("\"-{}\" is a directive of search texts only", d);
      if (d != '\0' && std::strchr("hH", d) != nullptr && search) {
        return c_.has_vars ? fmt::format("\"-{}\" is a directive of replace texts only", d)
                           : fmt::format(
                                 "\"-{}\" is a directive of replace texts only (and "
                                 "needs variables, which a group's text has not)",
                                 d);
      }
      if (d != '\0' && std::strchr("=sgmjJfFpPaA", d) != nullptr && !c_.has_vars)
        return fmt::format("\"-{}\" needs variables, which a group's search text has not", d);
      return fmt::format("\"-{}\" is no directive", std::string_view(p + 1, 1));
    }
    if ((p[0] == '[' || p[0] == '(') && !c_.has_vars)
      return fmt::format("\"{}\" needs variables, which a group's search text has not", p[0]);
    if (p[0] == '(') return "\"(\" follows no byte (an expression compare is for search texts)";
    if (p[0] == ':') return "\":\" (a mask) is for search texts only";
    if (std::isxdigit(static_cast<unsigned char>(p[0]))) {
      return fmt::format("\"{}\" is a single hex digit", p[0]);
    }
    if (static_cast<unsigned char>(p[0]) < 0x20 || static_cast<unsigned char>(p[0]) > 0x7E)
      return fmt::format("the byte 0x{:02X} is not a hex digit", static_cast<unsigned char>(p[0]));
    return fmt::format("\"{}\" is not a hex pair", p[0]);
  }

  void Syntax(uint32_t position, const std::string& why) {
    issues_.push_back({position, true, "syntax error: " + why});
  }

  void Add(uint32_t position, bool error, std::string text) {
    issues_.push_back({position, error, std::move(text)});
  }

  void Define(const std::string& name) {
    if (vars_.Find(name) == nullptr) set_order_.push_back(name);
    vars_.Set(name, 0);
  }

  void CheckExpression(uint32_t position, const char* expr) {
    const std::string why = NeverEvaluates(expr ? expr : "", vars_, c_.kind == TextKind::Search);
    if (!why.empty()) Add(position, true, why);
  }

  void CheckWidth(uint32_t position, int32_t width, std::string_view token) {
    if (width == 1 || width == 2 || width == 4) return;
    Add(position, true,
        fmt::format("width {} in {}: only 1, 2 and 4 work (the module prints \"Unsupported "
                    "length of {}: {:X}\")",
                    width, Quoted(token),
                    c_.kind == TextKind::Search && token[0] == '[' ? "var" : "expression",
                    static_cast<uint32_t>(width)));
  }

  // The inner text of the bracketed argument whose opening bracket is at
  // pos, as the module cuts it (at most 259 characters), and the characters
  // stepped over from the opening bracket on.
  uint32_t Inner(uint32_t pos, char close, char* buffer) {
    const uint32_t copied = CopyUntil(t_.c_str() + pos + 1, buffer, close);
    if (copied >= kArgBufferSize) {
      Add(pos, false,
          fmt::format("the argument is {} characters long; the module reads only its first {}",
                      copied, kArgBufferSize - 1));
    }
    return copied + 2;
  }

  std::string_view Token(uint32_t pos, uint32_t length) const {
    return std::string_view(t_).substr(pos, length);
  }

  // [name:width] of a search text.
  uint32_t Capture(uint32_t pos) {
    char buffer[kArgBufferSize] = {};
    const uint32_t used = Inner(pos, ']', buffer);
    const NameAndWidth split = SplitNameAndWidth(buffer);
    CheckWidth(pos, split.width, Token(pos, used));
    if (split.name == nullptr) {
      Add(pos, true,
          fmt::format("the capture {} has no name (the module ends the trial with an internal "
                      "error)",
                      Quoted(Token(pos, used))));
    } else {
      if (buffer[0] == '\0' && t_[pos + 1] == ':') {
        Add(pos, false,
            fmt::format("the capture {} has no name before its \":\": it stores {} bytes under the "
                        "name {}",
                        Quoted(Token(pos, used)), split.width, Quoted(split.name)));
      }
      Define(split.name);
    }
    return used;
  }

  // [expr:width], (expr:width) and the repeat count (expr) of a byte.
  uint32_t Expression(uint32_t pos, char close, Form form) {
    char buffer[kArgBufferSize] = {};
    const uint32_t used = Inner(pos, close, buffer);
    if (form == Form::Whole) {
      CheckExpression(pos, buffer);
      return used;
    }
    const NameAndWidth split = SplitNameAndWidth(buffer);
    CheckWidth(pos, split.width, Token(pos, used));
    CheckExpression(pos, split.name);
    return used;
  }

  // The argument of the directive at pos ("-" and its letter); returns the
  // characters of the argument.
  uint32_t Directive(char d, uint32_t pos) {
    const uint32_t arg = pos + 2;
    const char* p = t_.c_str() + arg;
    char buffer[kArgBufferSize] = {};
    switch (d) {
      case 'i':
        return 0;
      case 'c':
      case 'C':
        if (*p != '[') {
          Add(pos, false, fmt::format("\"-{}\" without \"[text]\" sets no comment", d));
          return 0;
        }
        return CopyUntil(p + 1, buffer, ']') + 2;
      case 'm':
        if (*p != '[') {
          Add(pos, false, "\"-m\" without \"[name]\" stores nothing");
          return 0;
        }
        {
          const uint32_t used = Inner(arg, ']', buffer);
          Define(buffer);
          return used;
        }
      case '=':
      case 's':
      case 'g':
        if (*p != '[') {
          Add(pos, false,
              d == '=' ? "\"-=\" without \"[expr]\" always fails"
                       : fmt::format("\"-{}\" without \"[expr]\" does nothing", d));
          return 0;
        }
        {
          const uint32_t used = Inner(arg, ']', buffer);
          CheckExpression(pos, buffer);
          return used;
        }
      case 'h':
      case 'H':
        return CountAndFill(arg);
      default:
        return Names(d, pos);
    }
  }

  // -h(count,fill): the count up to ")" or ",", then, after a ",", the fill
  // up to the next ")" or ","; one character past where the last one
  // stopped.
  uint32_t CountAndFill(uint32_t arg) {
    const char* p = t_.c_str() + arg;
    if (*p != '(') return 0;
    size_t at = 1;
    for (int part = 0; part < 2; ++part) {
      if (part == 1) {
        if (p[at] != ',') break;
        ++at;
      }
      const size_t stop = std::strcspn(p + at, "),");
      CheckExpression(arg, std::string(p + at, std::min<size_t>(stop, kArgBufferSize - 1)).c_str());
      at += stop;
    }
    return static_cast<uint32_t>(at + 1);
  }

  // The name list of -j, -J, -f, -F, -p, -P, -a, -A.
  uint32_t Names(char d, uint32_t pos) {
    const uint32_t arg = pos + 2;
    const char* p = t_.c_str() + arg;
    std::vector<std::string> names;
    const uint32_t used = ParseNameList(p, names);
    const bool group = std::strchr("jJfF", d) != nullptr;
    const char* kind = group ? "group" : "pattern";
    if (names.empty()) {
      (group ? default_groups_ : default_patterns_) = true;
      if (!(group ? c_.default_groups_exist : c_.default_patterns_exist)) {
        Add(pos, false,
            fmt::format("\"-{}\" without names uses the default {}s, and the file has none: it {}",
                        d, kind,
                        std::isupper(static_cast<unsigned char>(d)) ? "always fails"
                                                                    : "never moves the cursor"));
      }
      return used;
    }
    // Where each name stands: after "[" and the commas before it.
    uint32_t at = arg + 1;
    for (const std::string& name : names) {
      while (t_.compare(at, name.size(), name) != 0) ++at;
      (group ? groups_ : patterns_).push_back(name);
      if (!(group ? c_.groups : c_.patterns)->count(name)) {
        Add(at, true,
            fmt::format("\"-{}\" names the {} {}, which the file does not have (the module "
                        "shows \"{} {} not found\")",
                        d, kind, Quoted(name), group ? "Group" : "Pattern", name));
      }
      at += static_cast<uint32_t>(name.size());
    }
    return used;
  }

  const std::string& t_;
  const TextContext& c_;
  VarMap vars_;
  std::vector<std::string> set_order_;
  std::vector<TextIssue> issues_;
  std::vector<std::string> groups_, patterns_;
  bool default_groups_ = false, default_patterns_ = false;
};

// ---------------------------------------------------------------------------
// The file.

class Checker {
 public:
  Checker(RuleCheck* check, const SourceLines& source) : check_(*check), source_(source) {}

  void Run(const TiXmlElement* root) {
    Structure(root);
    Names(root);
    Texts(root);
  }

 private:
  void Add(const TiXmlBase* at, bool error, std::string text, const std::string& kind = "",
           const std::string& owner = "") {
    Add(Place{at->Row(), at->Column()}, error, std::move(text), kind, owner);
  }
  void Add(Place at, bool error, std::string text, const std::string& kind = "",
           const std::string& owner = "") {
    check_.issues.push_back({at.line, at.column, error, kind, owner, std::move(text)});
  }

  static std::string NameOf(const TiXmlElement* e) {
    const char* name = e->Attribute("name");
    return name ? name : "";
  }
  static bool IsDefault(const TiXmlElement* e) {
    const char* value = e->Attribute("default");
    return value != nullptr && std::string_view(value) == "on";
  }
  static bool Is(const TiXmlElement* e, const char* name) {
    return std::strcmp(e->Value(), name) == 0;
  }

  // Text directly under element that is not blank, which the loader skips.
  void StrayText(const TiXmlElement* element) {
    for (const TiXmlNode* n = element->FirstChild(); n; n = n->NextSibling()) {
      const TiXmlText* text = n->ToText();
      if (text == nullptr) continue;
      std::string value = text->Value();
      if (value.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      value = value.substr(value.find_first_not_of(" \t\r\n"));
      value = value.substr(0, value.find_last_not_of(" \t\r\n") + 1);
      if (value.size() > 40) value = value.substr(0, 37) + "...";
      Add(source_.Locate(element, 0), false,
          fmt::format("text {} directly in <{}> is ignored", Quoted(value), element->Value()));
      return;
    }
  }

  void OnlyAttributes(const TiXmlElement* e, std::initializer_list<const char*> read) {
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
      const bool known = std::any_of(read.begin(), read.end(),
                                     [a](const char* r) { return std::strcmp(a->Name(), r) == 0; });
      if (!known) {
        Add(e, false,
            fmt::format("attribute {}= of <{}> is ignored (the loader reads {})", a->Name(),
                        e->Value(),
                        read.size() == 0 ? "no attribute here" : "only name= and default="));
      } else if (std::strcmp(a->Name(), "default") == 0 && std::string_view(a->Value()) != "on") {
        Add(e, false,
            fmt::format("default=\"{}\" is not \"on\": this {} is not a default one", a->Value(),
                        e->Value()));
      }
    }
  }

  // search/replace: only their text counts.
  void TextElement(const TiXmlElement* e) {
    OnlyAttributes(e, {});
    for (const TiXmlElement* inner = e->FirstChildElement(); inner;
         inner = inner->NextSiblingElement()) {
      Add(inner, false,
          fmt::format("element <{}> inside <{}> is ignored, and so is the text in it",
                      inner->Value(), e->Value()));
    }
  }

  void Structure(const TiXmlElement* root) {
    for (const TiXmlNode* n = root->NextSibling(); n; n = n->NextSibling()) {
      if (const TiXmlElement* e = n->ToElement()) {
        Add(e, false,
            fmt::format("element <{}> after the root element <{}> is ignored", e->Value(),
                        root->Value()));
      }
    }
    StrayText(root);
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
      const bool group = Is(e, "group");
      if (!group && !Is(e, "pattern")) {
        Add(e, false,
            fmt::format("element <{}> is ignored (under the root the loader reads only <group> "
                        "and <pattern>)",
                        e->Value()));
        continue;
      }
      OnlyAttributes(e, {"name", "default"});
      StrayText(e);
      int searches = 0, replaces = 0;
      for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        if (Is(c, "search")) {
          ++searches;
          TextElement(c);
          if (!group && searches == 2) Add(c, false, "a second <search> in a pattern is ignored");
        } else if (!group && Is(c, "replace")) {
          ++replaces;
          TextElement(c);
          if (searches == 0 && replaces == 1 && e->FirstChildElement("search") == nullptr) {
            // reported below with the pattern
          } else if (replaces == 2) {
            Add(c, false, "a second <replace> in a pattern is ignored");
          }
        } else {
          Add(c, false,
              fmt::format("element <{}> in a {} is ignored (the loader reads only {} here)",
                          c->Value(), e->Value(), group ? "<search>" : "<search> and <replace>"));
        }
      }
      if (!group && searches == 0) {
        Add(e, false,
            replaces > 0 ? "a pattern without <search> never matches, and its <replace> is not read"
                         : "a pattern without <search> never matches",
            "pattern", NameOf(e));
      }
    }
  }

  void Names(const TiXmlElement* root) {
    for (const char* kind : {"group", "pattern"}) {
      const bool group = std::strcmp(kind, "group") == 0;
      std::map<std::string, const TiXmlElement*> first;
      for (const TiXmlElement* e = root->FirstChildElement(kind); e;
           e = e->NextSiblingElement(kind)) {
        const std::string name = NameOf(e);
        auto [it, fresh] = first.try_emplace(name, e);
        if (!fresh) {
          Add(e, true,
              fmt::format("duplicate {} name {} (the first is on line {}): the module stops "
                          "loading here (\"Duplicate {}: {}\", \"Parsing error!\")",
                          kind, Quoted(name), it->second->Row(), kind, name),
              kind, name);
        } else if (name.empty()) {
          Add(e, false, fmt::format("a {} without a name: no directive can name it", kind), kind,
              name);
        } else if (name.find_first_of(" \t\r\n,]") != std::string::npos) {
          Add(e, false,
              fmt::format("the {} name {} holds a blank, \",\" or \"]\": no directive can name it",
                          kind, Quoted(name)),
              kind, name);
        }
        if (group) {
          CheckedGroup g{name, IsDefault(e), {}};
          for (const TiXmlElement* s = e->FirstChildElement("search"); s;
               s = s->NextSiblingElement("search")) {
            g.texts.push_back(GetElementText(s));
          }
          group_names_.insert(name);
          default_groups_ |= g.is_default;
          check_.groups.push_back(std::move(g));
        } else {
          CheckedPattern p;
          p.name = name;
          p.is_default = IsDefault(e);
          const TiXmlElement* search = e->FirstChildElement("search");
          p.has_search = search != nullptr;
          if (search != nullptr) {
            p.search = GetElementText(search);
            p.replace = GetElementText(e->FirstChildElement("replace"));
          }
          pattern_names_.insert(name);
          default_patterns_ |= p.is_default;
          check_.patterns.push_back(std::move(p));
        }
      }
    }
  }

  void Report(const TiXmlElement* element, const TextScan& scan, const std::string& kind,
              const std::string& owner, const std::string& what, const std::string& text) {
    for (const TextIssue& issue : scan.issues()) {
      Add(source_.Locate(element, issue.position), issue.error,
          fmt::format("{} {}, {} {}, position {}: {}", kind, Quoted(owner), what, Quoted(text),
                      issue.position, issue.text),
          kind, owner);
    }
  }

  void Texts(const TiXmlElement* root) {
    TextContext base;
    base.patterns = &pattern_names_;
    base.groups = &group_names_;
    base.default_patterns_exist = default_patterns_;
    base.default_groups_exist = default_groups_;
    for (const TiXmlElement* g = root->FirstChildElement("group"); g;
         g = g->NextSiblingElement("group")) {
      TextContext context = base;
      context.has_vars = false;
      int index = 0;
      for (const TiXmlElement* s = g->FirstChildElement("search"); s;
           s = s->NextSiblingElement("search")) {
        const std::string text = GetElementText(s);
        TextScan scan(text, context);
        scan.Run();
        Report(s, scan, "group", NameOf(g), fmt::format("search text {}", ++index), text);
      }
    }
    size_t index = 0;
    for (const TiXmlElement* e = root->FirstChildElement("pattern"); e;
         e = e->NextSiblingElement("pattern"), ++index) {
      CheckedPattern& pattern = check_.patterns[index];
      const TiXmlElement* search = e->FirstChildElement("search");
      if (search == nullptr) continue;
      TextContext context = base;
      TextScan search_scan(pattern.search, context);
      search_scan.Run();
      Report(search, search_scan, "pattern", pattern.name, "search text", pattern.search);
      // The replace text starts with the map the search left: its
      // variables, then "End".
      context.kind = TextKind::Replace;
      context.variables = search_scan.set_order();
      context.variables.push_back("End");
      TextScan replace_scan(pattern.replace, context);
      if (const TiXmlElement* replace = e->FirstChildElement("replace")) {
        replace_scan.Run();
        Report(replace, replace_scan, "pattern", pattern.name, "replace text", pattern.replace);
      }
      for (const TextScan* scan : {&search_scan, &replace_scan}) {
        pattern.groups.insert(pattern.groups.end(), scan->groups().begin(), scan->groups().end());
        pattern.patterns.insert(pattern.patterns.end(), scan->patterns().begin(),
                                scan->patterns().end());
        pattern.default_groups |= scan->default_groups();
        pattern.default_patterns |= scan->default_patterns();
      }
    }
  }

  RuleCheck& check_;
  const SourceLines& source_;
  std::set<std::string> group_names_, pattern_names_;
  bool default_groups_ = false, default_patterns_ = false;
};

// Why the loader would not read the file at all, or "" when it would try.
std::string Unreadable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (static_cast<uint64_t>(info.st_size) > kMaxRuleFileSize) {
    return fmt::format("larger than {} MiB", kMaxRuleFileSize >> 20);
  }
  if (info.st_size == 0) return "the file is empty";
  return "";
}

}  // namespace

RuleCheck CheckRuleFile(const std::string& path, const std::string& file) {
  RuleCheck check;
  check.file = file;
  const std::string cannot_open = " (the module says \"Cannot open dravlen.xml\")";
  if (const std::string why = Unreadable(path); !why.empty()) {
    check.issues.push_back({0, 0, true, "", "", "cannot read the rule file: " + why + cannot_open});
    return check;
  }
  TiXmlDocument& document = RuleDocument();
  // Columns as editors count them, a tab one column; the module's own copy
  // of the document is another object in another binary.
  document.SetTabSize(1);
  if (!LoadRuleDocument(path.c_str())) {
    if (document.Error()) {
      check.issues.push_back({document.ErrorRow(), document.ErrorCol(), true, "", "",
                              fmt::format("broken XML: {}{}", document.ErrorDesc(), cannot_open)});
    } else {
      check.issues.push_back(
          {0, 0, true, "", "",
           "cannot read the rule file, or its elements nest deeper than 256 levels" + cannot_open});
    }
    return check;
  }
  check.parsed = true;
  const TiXmlElement* root = document.FirstChildElement();
  if (root == nullptr) {
    check.issues.push_back({0, 0, false, "", "", "no element in the file: no rule is loaded"});
    return check;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const SourceLines source(content);
  Checker(&check, source).Run(root);
  std::stable_sort(check.issues.begin(), check.issues.end(),
                   [](const RuleIssue& a, const RuleIssue& b) {
                     return std::tie(a.line, a.column) < std::tie(b.line, b.column);
                   });
  return check;
}

std::string SelectedRules(const RuleCheck& check, const std::set<std::string>& patterns,
                          const std::set<std::string>& groups) {
  TiXmlDocument document;
  auto* root = new TiXmlElement("rules");
  document.LinkEndChild(root);
  std::set<std::string> written;
  for (const CheckedGroup& group : check.groups) {
    if (!groups.count(group.name) || !written.insert(group.name).second) continue;
    auto* element = new TiXmlElement("group");
    element->SetAttribute("name", group.name);
    if (group.is_default) element->SetAttribute("default", "on");
    for (const std::string& text : group.texts) {
      auto* search = new TiXmlElement("search");
      if (!text.empty()) search->LinkEndChild(new TiXmlText(text));
      element->LinkEndChild(search);
    }
    root->LinkEndChild(element);
  }
  written.clear();
  for (const CheckedPattern& pattern : check.patterns) {
    if (!patterns.count(pattern.name) || !written.insert(pattern.name).second) continue;
    auto* element = new TiXmlElement("pattern");
    element->SetAttribute("name", pattern.name);
    if (pattern.is_default) element->SetAttribute("default", "on");
    if (pattern.has_search) {
      for (const auto& [tag, text] :
           {std::pair{"search", &pattern.search}, std::pair{"replace", &pattern.replace}}) {
        auto* child = new TiXmlElement(tag);
        if (!text->empty()) child->LinkEndChild(new TiXmlText(*text));
        element->LinkEndChild(child);
      }
    }
    root->LinkEndChild(element);
  }
  TiXmlPrinter printer;
  document.Accept(&printer);
  return printer.Str();
}

}  // namespace cli
