/*
 * Defines the rule base's four tables, lookups by name into them, and FreeRules, which empties all
 * of them; DefaultPatterns holds pointers into PatternTable's records, so it must be cleared
 * whenever those records go.
 */
#include "rules/rule_base.h"

namespace dravlen {

NameMap<std::unique_ptr<CPattern>> PatternTable;
std::vector<CPattern*> DefaultPatterns;
NameMap<Group> GroupTable;
std::vector<std::string> DefaultSearches;

// Null for an unknown name; the record stays owned by PatternTable.
CPattern* FindPattern(const std::string& name) {
  auto* entry = PatternTable.Find(name);
  return entry ? entry->get() : nullptr;
}

const Group* FindGroup(const std::string& name) {
  return GroupTable.Find(name);
}

void FreeRules() {
  PatternTable.ForEach([](const std::string&, std::unique_ptr<CPattern>& p) { p.reset(); });
  PatternTable.Clear();
  DefaultPatterns.clear();  // references into the records released above
  GroupTable.ForEach([](const std::string&, Group& g) { g.clear(); });
  GroupTable.Clear();
  DefaultSearches.clear();
}

}  // namespace dravlen
