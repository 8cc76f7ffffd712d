// The rule base of one run: patterns, groups and the two default lists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rules/name_map.h"
#include "rules/pattern.h"

namespace dravlen {

// A group: its search texts in file order.
using Group = std::vector<std::string>;

// Every loaded pattern, iterated in table order (name_map.h). Entries own
// their records; DefaultPatterns points at them.
extern NameMap<std::unique_ptr<CPattern>> PatternTable;
// The patterns whose "default" is "on", in file order.
extern std::vector<CPattern*> DefaultPatterns;
// Every loaded group.
extern NameMap<Group> GroupTable;
// The search texts of every default group, groups in file order.
extern std::vector<std::string> DefaultSearches;

CPattern* FindPattern(const std::string& name);
const Group* FindGroup(const std::string& name);

// Empties the rule base: patterns, their names, the default references,
// groups, their names, the default texts. Harmless on an empty rule base.
void FreeRules();

}  // namespace dravlen
