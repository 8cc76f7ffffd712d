/*
 * Summarizes a RuleCheck's issues: counts errors and warnings, prints each issue as a
 * compiler-style line, and derives the check-rules exit status from those counts.
 */
#include "rule_check.h"

#include <fmt/format.h>

#include <algorithm>

namespace cli {

size_t RuleCheck::errors() const {
  return static_cast<size_t>(
      std::count_if(issues.begin(), issues.end(), [](const RuleIssue& i) { return i.error; }));
}

size_t RuleCheck::warnings() const {
  // Every issue not marked as an error counts as a warning.
  return issues.size() - errors();
}

std::string RuleCheck::Format() const {
  std::string out;
  for (const RuleIssue& issue : issues) {
    const std::string where =
        issue.line > 0 ? fmt::format("{}:{}:{}", file, issue.line, issue.column) : file;
    out += fmt::format("{}: {}: {}\n", where, issue.error ? "error" : "warning", issue.text);
  }
  return out;
}

int RuleCheck::ExitStatus(bool strict) const {
  // Any error gives 2 whatever strict says.
  if (errors() > 0) return 2;
  return strict && warnings() > 0 ? 1 : 0;
}

}  // namespace cli
