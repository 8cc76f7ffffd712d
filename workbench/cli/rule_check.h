// The rule checker (dravlen check-rules, and --rules before a run).
//
// It reads a rule file with the module's own loading rules (rules/loader.h:
// only a regular file of at most 64 MiB, the same XML parser prepared the
// same way, groups and patterns as the loader walks them) and reports, in the
// compilers' form "FILE:LINE:COLUMN: error|warning: text", what the module
// would stumble on at run time and what it silently ignores:
// - errors: XML the parser refuses (the module says "Cannot open
//   dravlen.xml"), duplicate names (it stops with "Parsing error!"), syntax
//   errors in search, replace and group texts, widths other than 1, 2 and 4,
//   captures without a name, names in -p/-j/... lists that name nothing,
//   expressions that can never evaluate;
// - warnings: elements, attributes and text the loader ignores (likely
//   typos), default values other than "on", nameless patterns and groups,
//   names no list can name, directives without their argument, lists that
//   fall back on an empty default list.
//
// The texts are scanned token by token exactly as the search matcher and the
// replacement writer step over them, with the module's own text helpers, but
// nothing is carried out: no byte is read, no expression is evaluated. A text
// is checked up to its first syntax error, since the module never gets past
// one either. The checker is a reader of the file only; it changes nothing
// of what the module does when it runs.
//
// CheckRuleFile and SelectedRules need the XML parser: the program opens
// them from a library of their own when first called
// (rule_checker_module.h); RuleCheck's members are the program's own.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace cli {

struct RuleIssue {
  int line = 0;  // 1-based; 0 for the file as a whole (it cannot be read at all)
  int column = 0;
  bool error = true;
  std::string owner_kind;  // "pattern", "group" or "" (the file)
  std::string owner;       // the pattern's or group's name
  std::string text;
};

// A pattern as the loader reads it, and what its texts name.
struct CheckedPattern {
  std::string name;
  bool is_default = false;
  bool has_search = false;  // without <search>, both texts stay empty
  std::string search, replace;
  std::vector<std::string> groups;    // named by -j/-J/-f/-F, in text order
  std::vector<std::string> patterns;  // named by -p/-P/-a/-A, in text order
  bool default_groups = false;        // a group directive with an empty list
  bool default_patterns = false;      // a pattern directive with an empty list
};

struct CheckedGroup {
  std::string name;
  bool is_default = false;
  std::vector<std::string> texts;
};

struct RuleCheck {
  std::string file;               // as the user named it, for the messages
  std::vector<RuleIssue> issues;  // in file order
  bool parsed = false;            // the file was read and is well-formed XML
  // What the loader would fill, in file order (all of them, also past a
  // duplicate name, where the module would stop loading).
  std::vector<CheckedGroup> groups;
  std::vector<CheckedPattern> patterns;

  size_t errors() const;
  size_t warnings() const;
  // "FILE:LINE:COLUMN: error: text\n" for each issue.
  std::string Format() const;
  // Exit status of check-rules: 0 clean (or warnings only without strict),
  // 1 warnings only with strict, 2 errors.
  int ExitStatus(bool strict) const;
};

// Checks the file at path; file is the name the messages give it.
RuleCheck CheckRuleFile(const std::string& path, const std::string& file);

// The rule file that holds only the selected patterns, in file order, and
// the groups they use, as the loader would have read them: names, default
// marks and the texts (already without white space).
std::string SelectedRules(const RuleCheck& check, const std::set<std::string>& patterns,
                          const std::set<std::string>& groups);

}  // namespace cli
