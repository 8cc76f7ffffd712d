#include "engine/unheld.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "engine/run_state.h"
#include "engine/syntax.h"
#include "rules/rule_base.h"

namespace dravlen {
namespace {

// What a query gives at an address that no segment holds, as the host
// promises it (host/kernel.h): no flags, the byte 0xFF, no reference.
struct Query {
  std::string_view name;
  const char* unheld;
};
constexpr Query kQueries[] = {
    {"GetFlags", "0x0"},       {"Byte", "0xFF"},          {"RfirstB0", "0xFFFFFFFF"},
    {"RfirstB", "0xFFFFFFFF"}, {"DfirstB", "0xFFFFFFFF"},
};

// Words that keep the text independent of the address and of the database:
// tests of a flags value, and the operator words the module writes as
// symbols.
constexpr std::string_view kPureWords[] = {"isCode", "isHead", "isTail", "isUnknown",
                                           "SHR",    "SHL",    "AND",    "OR"};

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Characters an expression of numbers, calls and operators is made of.
bool IsPlainChar(char c) {
  return IsWordChar(c) || std::strchr(" \t()+-*/%&|^~!<>=?:,", c) != nullptr;
}

size_t SkipSpace(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// The word that starts at or after at; empty when none.
std::string_view WordAt(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && IsWordChar(text[end])) ++end;
  return text.substr(at, end - at);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The expression text with each query of the trial's address replaced by
// what it gives there, and the operator words written as the module writes
// them; false when the text may depend on the address or the database.
bool Fold(std::string_view text, std::string& folded) {
  folded.clear();
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (!IsPlainChar(c)) return false;
    if (!IsWordChar(c)) {
      folded += c;
      ++at;
      continue;
    }
    const std::string_view word = WordAt(text, at);
    // A number: digits and letters, never one of the names replaced in the
    // text (the variables and the operator words are all letters).
    if (std::isdigit(static_cast<unsigned char>(word[0]))) {
      for (std::string_view name : {"Begin", "Current", "SHR", "SHL", "AND", "OR"})
        if (word.find(name) != std::string_view::npos) return false;
      folded += word;
      at += word.size();
      continue;
    }
    bool pure = false;
    for (std::string_view p : kPureWords) pure |= word == p;
    if (pure) {
      folded += word;
      at += word.size();
      continue;
    }
    const Query* query = nullptr;
    for (const Query& q : kQueries)
      if (word == q.name) query = &q;
    if (query == nullptr) return false;
    // Name ( Begin ) or Name ( Current ), nothing else.
    size_t p = SkipSpace(text, at + word.size());
    if (p >= text.size() || text[p] != '(') return false;
    p = SkipSpace(text, p + 1);
    const std::string_view argument = WordAt(text, p);
    if (argument != "Begin" && argument != "Current") return false;
    p = SkipSpace(text, p + argument.size());
    if (p >= text.size() || text[p] != ')') return false;
    folded += query->unheld;
    at = p + 1;
  }
  ReplaceAll(folded, "SHR", ">>");
  ReplaceAll(folded, "SHL", "<<");
  ReplaceAll(folded, "AND", "&");
  ReplaceAll(folded, "OR", "|");
  return true;
}

enum class Check { Fails, Passes, Unknown };

// What "-=[text]" does at an address no segment holds.
Check Evaluate(const char* text) {
  std::string folded;
  if (!Fold(text, folded)) return Check::Unknown;
  sval_t value = 0;
  char error[kTextBufferSize] = {};
  if (!calcexpr_long(BADADDR, folded.c_str(), &value, error, sizeof error)) return Check::Unknown;
  return value == 0 ? Check::Fails : Check::Passes;
}

}  // namespace

int UnheldReach(const std::string& search) {
  if (search.empty()) return 1;  // never matched
  // The text ends at its first NUL, as the matcher reads it.
  const char* text = search.c_str();
  const size_t length = std::strlen(text);
  int offset = 0;  // from the trial's address to the cursor
  for (uint32_t pos = 0; pos < length && offset < kUnheldReach;) {
    const char* p = text + pos;
    if (p[0] == '-' && p[1] == '-') {
      pos += 2;
      ++offset;
      continue;
    }
    if (p[0] == '-' && p[1] == '=') {
      const Argument arg = CutArgument(p + 2, '[', ']');
      // Without its bracket the check is 0: a silent failure.
      if (arg.text == nullptr) return offset + 1;
      switch (Evaluate(arg.text)) {
        case Check::Fails:
          return offset + 1;
        case Check::Passes:
          pos += 2 + arg.consumed;
          continue;
        case Check::Unknown:
          return 0;
      }
      return 0;
    }
    if (!IsHexPair(p)) return 0;  // another token, or a syntax error reported
    uint8_t mask = 0xFF;
    if (p[2] == ':') {
      if (!IsHexPair(p + 3)) return 0;  // a syntax error reported
      mask = ParseHexPair(p + 3);
    }
    if ((0xFF & mask) != (ParseHexPair(p) & mask)) return offset + 1;
    pos += p[2] == ':' ? 5 : 2;
    ++offset;
  }
  return 0;
}

int RuleBaseUnheldReach() {
  RunState& run = CurrentRun();
  if (run.unheld_known && run.unheld_version == PatternTable.Version()) return run.unheld_reach;
  int reach = 1;
  PatternTable.ForEach([&](const std::string&, std::unique_ptr<CPattern>& pattern) {
    const int one = reach == 0 ? 0 : UnheldReach(pattern->GetSearch());
    reach = one == 0 ? 0 : std::max(reach, one);
  });
  run.unheld_reach = reach;
  run.unheld_version = PatternTable.Version();
  run.unheld_known = true;
  return reach;
}

}  // namespace dravlen
