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

#include <tinyxml.h>

#include <memory>
#include <string_view>
#include <utility>

#include "rules/rule_base.h"
#include "shell/messages.h"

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

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool LoadGroups(const TiXmlElement* root) {
  for (const TiXmlElement* group = root->FirstChildElement("group"); group;
       group = group->NextSiblingElement("group")) {
    std::string name = Name(group);
    if (GroupTable.Find(name)) {
      ShowMessage("Duplicate group: %s\n", name.c_str());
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
    if (PatternTable.Find(record->NameText())) {
      ShowMessage("Duplicate pattern: %s\n", record->NameText().c_str());
      return false;
    }
    CPattern* pattern = record.get();
    PatternTable.Insert(pattern->GetName(), std::move(record));
    if (IsDefault(element)) {
      pattern->IsDefault = true;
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
  KeepWhiteSpace();
  return RuleDocument().LoadFile(path);
}

bool ParseRuleDocument(const std::string& text) {
  KeepWhiteSpace();
  TiXmlDocument& document = RuleDocument();
  document.Clear();
  document.Parse(text.c_str());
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
