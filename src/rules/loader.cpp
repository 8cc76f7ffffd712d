// Walks the parsed rule file into the rule base.
//
// All groups are read before any pattern, wherever they stand in the file, so
// DefaultSearches is complete before the first pattern and a duplicate group
// is reported before any pattern is loaded. Only direct children of the root
// count: a "pattern" inside a "group" is not a pattern. For
//
//   <rules>
//     <pattern name="short-jump" default="on"><search>EB 00</search>
//                                             <replace>90 90</replace></pattern>
//     <group name="filler" default="on"><search>90</search><search>87 DB</search></group>
//   </rules>
//
// filler (90, 87DB) is loaded first and both texts go to DefaultSearches; then
// short-jump (EB00 -> 9090) goes to PatternTable and DefaultPatterns.
#include "rules/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "output/limits.h"
#include "output/messages.h"
#include "output/texts.h"
#include "rules/rule_base.h"

namespace dravlen {

namespace {

// Prepares TinyXML for a parse. Its whitespace condensing treats vertical tab
// and form feed as blanks too; texts lose only space, tab, CR and LF, so the
// parser must hand over the characters untouched.
void KeepWhiteSpace() {
  TiXmlBase::SetCondenseWhiteSpace(false);
}

// An absent attribute reads as the empty name.
std::string Name(const TiXmlElement* element) {
  const char* name = element->Attribute("name");
  return name ? std::string(name) : std::string();
}

// Exactly "on": no other case, no surrounding blanks.
bool IsDefault(const TiXmlElement* element) {
  const char* value = element->Attribute("default");
  return value != nullptr && std::string_view(value) == "on";
}

// True when no element of text lies more than kMaxElementDepth levels deep.
// Comments, CDATA sections, declarations and quoted attribute values are
// skipped as the parser skips them; anything else unusual is left for the
// parser to judge.
bool NestingWithinLimit(std::string_view text) {
  int depth = 0;
  size_t at = 0;
  auto skipPast = [&](std::string_view end) {
    size_t found = text.find(end, at);
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  while ((at = text.find('<', at)) != std::string_view::npos) {
    std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      at += 4;
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      at += 9;
      skipPast("]]>");
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      at += 2;
      skipPast(">");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      at += 2;
      skipPast(">");
    } else {
      char quote = 0;
      for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      bool empty = at < text.size() && text[at - 1] == '/';
      if (!empty && ++depth > kMaxElementDepth) return false;
      ++at;
    }
  }
  return true;
}

// The whole file, or false when it cannot be read: not a regular file, or
// more than kMaxRuleFileSize bytes.
bool ReadFile(const char* path, std::string& text) {
  // Not blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<uint64_t>(info.st_size) <= kMaxRuleFileSize;
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > kMaxRuleFileSize) ok = false;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// What TinyXML does to a file it loads: the text ends at the first zero byte,
// and CR LF and a lone CR become LF.
std::string NormaliseLineEnds(const std::string& file) {
  std::string text;
  text.reserve(file.size());
  for (const char* p = file.c_str(); *p != '\0'; ++p) {
    if (*p == '\r') {
      text += '\n';
      if (p[1] == '\n') ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

// TinyXML steps over a UTF-8 sequence by its length without looking for the
// terminating zero, so a sequence cut short by the end of the text makes it
// read on behind the text. The parsed text is followed by this many zero
// bytes, where such a step lands and stops.
constexpr size_t kZeroPadding = 8;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool LoadGroups(const TiXmlElement* root) {
  for (const TiXmlElement* group = root->FirstChildElement("group"); group;
       group = group->NextSiblingElement("group")) {
    std::string name = Name(group);
    if (GroupTable.Find(name)) {
      ShowMessage(texts::kDuplicateGroup, name.c_str());
      return false;
    }
    Group& texts = GroupTable.Insert(std::move(name), Group{});
    bool isDefault = IsDefault(group);
    for (const TiXmlElement* search = group->FirstChildElement("search"); search;
         search = search->NextSiblingElement("search")) {
      texts.push_back(GetElementText(search));
      if (isDefault) DefaultSearches.push_back(texts.back());
    }
  }
  return true;
}

bool LoadPatterns(const TiXmlElement* root) {
  for (const TiXmlElement* element = root->FirstChildElement("pattern"); element;
       element = element->NextSiblingElement("pattern")) {
    auto record = std::make_unique<CPattern>("", "", "", false);
    record->SetName(Name(element));
    if (PatternTable.Find(record->GetName())) {
      ShowMessage(texts::kDuplicatePattern, record->GetName().c_str());
      return false;
    }
    CPattern* pattern = record.get();
    PatternTable.Insert(pattern->GetName(), std::move(record));
    if (IsDefault(element)) {
      pattern->SetDefault(true);
      DefaultPatterns.push_back(pattern);
    }
    // A replace text without a search text would never be used: it is not read.
    if (const TiXmlElement* search = element->FirstChildElement("search")) {
      pattern->SetSearch(GetElementText(search));
      if (const TiXmlElement* replace = element->FirstChildElement("replace"))
        pattern->SetReplace(GetElementText(replace));
    }
  }
  return true;
}

}  // namespace

TiXmlDocument& RuleDocument() {
  static TiXmlDocument document;
  return document;
}

bool LoadRuleDocument(const char* path) {
  std::string file;
  if (!ReadFile(path, file) || file.empty()) {
    KeepWhiteSpace();
    RuleDocument().Clear();
    return false;
  }
  // TinyXML is given the text rather than the path, so that the text can be
  // checked and padded first; it is prepared as TinyXML's own loading would.
  return ParseRuleDocument(NormaliseLineEnds(file));
}

bool ParseRuleDocument(const std::string& text) {
  KeepWhiteSpace();
  TiXmlDocument& document = RuleDocument();
  document.Clear();
  std::string padded(text.c_str());  // the parser, too, stops at a zero byte
  if (!NestingWithinLimit(padded)) return false;
  padded.append(kZeroPadding, '\0');
  document.Parse(padded.c_str());
  return !document.Error();
}

bool LoadRules() {
  FreeRules();
  const TiXmlElement* root = RuleDocument().FirstChildElement();
  if (root == nullptr) return true;
  return LoadGroups(root) && LoadPatterns(root);
}

std::string GetElementText(const TiXmlElement* element) {
  std::string text;
  if (element == nullptr) return text;
  for (const TiXmlNode* node = element->FirstChild(); node; node = node->NextSibling()) {
    const TiXmlText* part = node->ToText();
    if (part == nullptr || part->CDATA()) continue;
    for (const char* c = part->Value(); *c != '\0'; ++c)
      if (!IsBlank(*c)) text += *c;
  }
  return text;
}

}  // namespace dravlen
