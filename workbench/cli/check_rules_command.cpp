/*
 * Runs the check-rules subcommand. It finds the rule file, either the one given or
 * plugins/dravlen.xml under the installation folder, and has CheckRuleFile check it. It prints the
 * result as text with a count line on standard error, or as one JSON document.
 * AddCheckRulesCommand binds the options into a shared CheckRulesArgs and returns a Command whose
 * callback, run after parsing, fills a missing --host-dir from the outer option before calling
 * CheckRules. The exit status comes from the RuleCheck, with --strict deciding whether warnings
 * alone fail.
 */
#include "check_rules_command.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "exit_codes.h"
#include "run_command.h"
#include "standard_output.h"

namespace cli {
namespace {

struct CheckRulesArgs {
  std::string file;
  std::string host_dir;
  bool strict = false;
  bool json = false;
};

// Counted(1, "error") gives "1 error"; Counted(0, "warning") gives "0 warnings".
std::string Counted(size_t n, const char* what) {
  return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
}

int CheckRules(const CheckRulesArgs& args) {
  std::string file = args.file;
  if (file.empty()) {
    const std::string install_dir = InstallDir(args.host_dir);
    // An empty result means the folder cannot be worked out. The command then stops with the usage
    // status and reads no file.
    if (install_dir.empty()) {
      std::fprintf(stderr, "dravlen: cannot tell the installation folder; give --host-dir\n");
      return kExitUsage;
    }
    file = (std::filesystem::path(install_dir) / "plugins" / "dravlen.xml").string();
  }
  const RuleCheck check = CheckRuleFile(file, file);
  // In JSON mode no count line goes to standard error; the counts are in the document.
  if (args.json) {
    WriteJson(stdout, RuleCheckJson(check));
  } else {
    WriteAndFlush(stdout, check.Format());
    std::fprintf(stderr, "%s: %s, %s\n", file.c_str(), Counted(check.errors(), "error").c_str(),
                 Counted(check.warnings(), "warning").c_str());
  }
  return check.ExitStatus(args.strict);
}

}  // namespace

Json RuleCheckJson(const RuleCheck& check) {
  Json messages = Json::array();
  for (const RuleIssue& issue : check.issues) {
    Json m;
    // A line of 0 or less means the issue has no position, so neither line nor column is written.
    if (issue.line > 0) {
      m["line"] = issue.line;
      m["column"] = issue.column;
    }
    m["severity"] = issue.error ? "error" : "warning";
    // The key's name is the issue's owner_kind, so the set of keys differs between messages; no
    // such key is written when owner_kind is empty.
    if (!issue.owner_kind.empty()) m[issue.owner_kind] = issue.owner;
    m["text"] = issue.text;
    messages.push_back(std::move(m));
  }
  Json document;
  document["file"] = check.file;
  document["errors"] = check.errors();
  document["warnings"] = check.warnings();
  document["messages"] = std::move(messages);
  return document;
}

Command AddCheckRulesCommand(CLI::App& app) {
  // Owned by the command's run, so that two command lines (a test's) do not
  // share their values.
  auto args = std::make_shared<CheckRulesArgs>();
  CLI::App* sub = app.add_subcommand(
      std::string(kCheckRulesName),
      "Check a rule file as the module reads it: FILE:LINE:COLUMN: error|warning: text");
  sub->add_option("file", args->file,
                  "The rule file (default: plugins/dravlen.xml of the installation)")
      ->type_name("FILE");
  sub->add_option("--host-dir", args->host_dir,
                  "Installation folder holding plugins/ (default: the folder above bin/)")
      ->type_name("DIR");
  sub->add_flag("--strict", args->strict, "Exit with status 1 when there are warnings only");
  sub->add_flag("--json", args->json,
                "Write the messages as one JSON document on standard output (see the guide)");
  sub->footer(
      "Exit status: 0 no error (and, with --strict, no warning), 1 warnings only with\n"
      "--strict, 2 errors (the module would not load the file, or would report an error\n"
      "in it when it runs). The messages go to standard output, the count to standard\n"
      "error.");
  // "dravlen --host-dir DIR check-rules" names the folder as the run does.
  CLI::Option* outer_host_dir = app.get_option_no_throw("--host-dir");
  return Command{
      sub, [args, outer_host_dir] {
        // The subcommand's own --host-dir wins. The outer option is used only when the inner one
        // is empty and the outer one was actually given.
        if (args->host_dir.empty() && outer_host_dir != nullptr && outer_host_dir->count() > 0) {
          args->host_dir = outer_host_dir->as<std::string>();
        }
        return CheckRules(*args);
      }};
}

}  // namespace cli
