// Fuzzes the rule file loader: any text is parsed by TinyXML and, when it
// parses, loaded into the rule base, which must then be consistent; emptying
// it must leave nothing behind.
//
// Invariants checked: every default pattern is in the table under its own
// name, marked default, and listed once; no text keeps a blank, tab, CR or
// LF; the default texts are copies of texts of the groups; a failed load
// has said why ("Duplicate group: ..." or "Duplicate pattern: ...").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "dravhost/ui.h"
#include "rules/loader.h"
#include "rules/rule_base.h"
#include "support/recording_ui.h"

using dravlen::CPattern;
using dravlen::DefaultPatterns;
using dravlen::DefaultSearches;
using dravlen::FindGroup;
using dravlen::FindPattern;
using dravlen::FreeRules;
using dravlen::Group;
using dravlen::GroupTable;
using dravlen::LoadRules;
using dravlen::ParseRuleDocument;
using dravlen::PatternTable;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HasBlank(const std::string& text) {
  return text.find_first_of(" \t\r\n") != std::string::npos;
}

void CheckRuleBase() {
  size_t patterns = 0;
  PatternTable.ForEach([&](const std::string& name, std::unique_ptr<CPattern>& pattern) {
    ++patterns;
    Check(pattern != nullptr && pattern->GetName() == name);
    Check(FindPattern(name) == pattern.get());
    Check(!HasBlank(pattern->GetSearch()) && !HasBlank(pattern->GetReplace()));
  });
  Check(patterns == PatternTable.size());

  std::set<const CPattern*> defaults;
  for (const CPattern* pattern : DefaultPatterns) {
    Check(pattern->GetDefault() && FindPattern(pattern->GetName()) == pattern);
    Check(defaults.insert(pattern).second);
  }

  std::multiset<std::string> groupTexts;
  GroupTable.ForEach([&](const std::string& name, const Group& group) {
    Check(FindGroup(name) == &group);
    for (const std::string& text : group) {
      Check(!HasBlank(text));
      groupTexts.insert(text);
    }
  });
  for (const std::string& text : DefaultSearches) {
    auto it = groupTexts.find(text);
    Check(it != groupTexts.end());
    groupTexts.erase(it);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static support::RecordingUi ui;
  dravhost::SetUserInterface(&ui);
  ui.events.clear();

  std::string text(reinterpret_cast<const char*>(data), size);
  if (ParseRuleDocument(text)) {
    bool loaded = LoadRules();
    CheckRuleBase();
    std::string output = ui.Output();
    if (loaded) {
      Check(output.empty());
    } else {
      Check(output.rfind("Duplicate group: ", 0) == 0 ||
            output.rfind("Duplicate pattern: ", 0) == 0);
      Check(output.back() == '\n');
    }
  }
  FreeRules();
  Check(PatternTable.empty() && DefaultPatterns.empty() && GroupTable.empty() &&
        DefaultSearches.empty());
  return 0;
}
