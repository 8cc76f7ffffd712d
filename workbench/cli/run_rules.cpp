/*
 * Prepares the rule file for a run. Without --rules or --only, the installation's file and folder
 * are used untouched. Otherwise the file is checked, and a temporary host folder is made with the
 * installation's .so modules linked into it. The checked bytes, or with --only the selected rules,
 * are written there as dravlen.xml. host_dir() then names the folder the run should use,
 * PatternNames feeds the summary, and the destructor deletes the folder.
 */
#include "run_rules.h"

#include <stdlib.h>

#include <fmt/format.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "exit_codes.h"
#include "files/output_file.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "dravlen: %s\n", message.c_str());
  return code;
}

// For example, {"a","b"} gives "a,b", which repeats --only in messages as one list.
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

}  // namespace

// For example, {"a,,b", "c"} gives a, b, c: empty pieces are dropped. When no comma is left,
// substr takes the rest of the value.
std::vector<std::string> SplitNames(const std::vector<std::string>& values) {
  std::vector<std::string> names;
  for (const std::string& value : values) {
    size_t from = 0;
    for (;;) {
      const size_t comma = value.find(',', from);
      const std::string name = value.substr(from, comma - from);
      if (!name.empty()) names.push_back(name);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  return names;
}

RunRules::~RunRules() {
  // own_dir_ is set only after mkdtemp succeeds, so the installation folder is never removed here.
  if (own_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(own_dir_, ec);  // the links go, not what they point to
}

const std::vector<std::string>& RunRules::PatternNames() {
  // When Prepare returned early, the names are read lazily from the installation's file on the
  // first call.
  if (!names_read_) {
    names_read_ = true;
    for (const CheckedPattern& p : CheckRuleFile(shown_file_, shown_file_).patterns) {
      names_.push_back(p.name);
    }
  }
  return names_;
}

int RunRules::Prepare(const std::string& install_dir, const std::string& rules,
                      const std::vector<std::string>& only) {
  const fs::path plugins = fs::path(install_dir) / "plugins";
  shown_file_ = rules.empty() ? (plugins / "dravlen.xml").string() : rules;
  host_dir_ = install_dir;
  // Without --rules or --only nothing is checked, and host_dir_ stays the installation folder.
  if (rules.empty() && only.empty()) return 0;

  RuleCheck check = CheckRuleFile(shown_file_, shown_file_);
  if (!check.parsed) {
    std::fputs(check.Format().c_str(), stderr);
    return Fail(kExitRules,
                fmt::format("the rule file {} cannot be used; nothing was run", shown_file_));
  }

  // The run's own host folder, with the installation's modules linked.
  std::string pattern = (fs::temp_directory_path() / "dravlen-host-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string itself, which then names the new folder.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(kExitOutput, fmt::format("cannot make a folder for the run in {}",
                                         fs::temp_directory_path().string()));
  }
  // host_dir_ points to the temporary folder only once that folder exists.
  own_dir_ = host_dir_ = pattern;
  const fs::path own_plugins = fs::path(own_dir_) / "plugins";
  std::error_code ec;
  fs::create_directory(own_plugins, ec);
  // Errors land in ec and stop nothing; a folder that cannot be listed yields no links.
  for (const fs::directory_entry& entry : fs::directory_iterator(plugins, ec)) {
    if (entry.path().extension() != ".so") continue;
    // The targets are made absolute so that the links resolve from inside the temporary folder.
    fs::create_symlink(fs::absolute(entry.path()), own_plugins / entry.path().filename(), ec);
  }

  const std::string own_file = (own_plugins / "dravlen.xml").string();
  std::string error;
  if (only.empty()) {
    // The bytes that were checked are the bytes the module reads.
    std::ifstream in(shown_file_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eof, which makes good() false, so only a failure before the end
    // counts as an error.
    if (!in.good() && !in.eof()) {
      return Fail(kExitRules, fmt::format("cannot read {}; nothing was run", shown_file_));
    }
    if (!wb::files::WriteOutputFile(own_file, bytes, &error)) return Fail(kExitOutput, error);
    // The copy is checked again, so the issues reported are those of the bytes the module reads,
    // still named by the path the user gave.
    check = CheckRuleFile(own_file, shown_file_);
  }
  for (const CheckedPattern& p : check.patterns) names_.push_back(p.name);
  names_read_ = true;

  // The messages that concern the run: with --only, those of the patterns
  // and groups it keeps and of the file as a whole.
  std::set<std::string> patterns, groups;
  if (!only.empty()) {
    std::map<std::string, const CheckedPattern*> by_name;
    // try_emplace keeps the first pattern when names repeat.
    for (const CheckedPattern& p : check.patterns) by_name.try_emplace(p.name, &p);
    for (const std::string& name : only) {
      if (!by_name.count(name)) {
        return Fail(kExitUsage,
                    fmt::format("--only {}: the rule file {} has no pattern named \"{}\"",
                                Join(only), shown_file_, name));
      }
      patterns.insert(name);
    }
    std::vector<std::string> defaults;
    for (const CheckedPattern& p : check.patterns) {
      if (p.is_default) defaults.push_back(p.name);
    }
    for (const std::string& name : only) {
      const CheckedPattern& p = *by_name[name];
      std::vector<std::string> applied = p.patterns;
      if (p.default_patterns) applied.insert(applied.end(), defaults.begin(), defaults.end());
      for (const std::string& other : applied) {
        // A pattern that applies another one left out fails the run. For example, with --only a
        // where a applies b, the message suggests --only a,b. Names the file does not define are
        // skipped here.
        if (patterns.count(other) || !by_name.count(other)) continue;
        return Fail(
            kExitUsage,
            fmt::format("--only {}: the pattern \"{}\" applies the pattern \"{}\" "
                        "(-p, -P, -a, -A), which --only leaves out; name it too: --only {},{}",
                        Join(only), name, other, Join(only), other));
      }
      groups.insert(p.groups.begin(), p.groups.end());
      if (p.default_groups) {
        for (const CheckedGroup& g : check.groups) {
          if (g.is_default) groups.insert(g.name);
        }
      }
    }
    RuleCheck kept = check;
    kept.issues.clear();
    for (const RuleIssue& issue : check.issues) {
      // Issues with no owner concern the file as a whole and are always kept.
      if (issue.owner_kind.empty() ||
          (issue.owner_kind == "pattern" && patterns.count(issue.owner)) ||
          (issue.owner_kind == "group" && groups.count(issue.owner))) {
        kept.issues.push_back(issue);
      }
    }
    check = std::move(kept);
  }
  std::fputs(check.Format().c_str(), stderr);
  // Only errors stop the run; warnings have already been printed above.
  if (check.errors() > 0) {
    return Fail(kExitRules,
                fmt::format("the rule file {} has {} error{}; nothing was run", shown_file_,
                            check.errors(), check.errors() == 1 ? "" : "s"));
  }
  if (!only.empty()) {
    // The summary's names shrink to the kept patterns, in the file's order.
    names_.clear();
    for (const CheckedPattern& p : check.patterns) {
      if (patterns.count(p.name)) names_.push_back(p.name);
    }
    if (!wb::files::WriteOutputFile(own_file, SelectedRules(check, patterns, groups), &error)) {
      return Fail(kExitOutput, error);
    }
  }
  return 0;
}

}  // namespace cli
