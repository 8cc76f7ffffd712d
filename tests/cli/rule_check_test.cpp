// The rule checker over a folder of rule files, each with its expected
// messages as a golden file (DRAVLEN_REBASE=1 rewrites them), and
// dravlen check-rules on the command line: exit statuses, the default file,
// and --json read back.
#include "rule_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "runner.h"

namespace {

namespace fs = std::filesystem;
using clitest::Outcome;

const std::string kRuleFiles = DRAVLEN_SOURCE_DIR "/tests/cli/rule_files";

std::string RuleFile(const std::string& name) {
  return kRuleFiles + "/" + name;
}

// Every FILE.xml of the folder against FILE.expected: one line per message,
// FILE:LINE:COLUMN as the compilers give it.
TEST(RuleCheck, EveryRuleFileGivesItsExpectedMessages) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(kRuleFiles)) {
    if (entry.path().extension() == ".xml") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const cli::RuleCheck check = cli::CheckRuleFile(RuleFile(name), name);
    support::ExpectGolden(kRuleFiles, fs::path(name).replace_extension(".expected").string(),
                          check.Format());
  }
}

// A rule of the default file once wrote its jump opcode through
// [cond == 0x0F ? 0xE9 : 0xEB:1], whose ":" cuts the expression: width 0,
// nothing written, and a near conditional jump left as 90 8x disp32.
TEST(RuleCheck, TheDefaultRulesGiveNoMessage) {
  const cli::RuleCheck check =
      cli::CheckRuleFile(DRAVLEN_SOURCE_DIR "/plugins/dravlen.xml", "dravlen.xml");
  EXPECT_TRUE(check.parsed);
  EXPECT_EQ(check.Format(), "");
  EXPECT_FALSE(check.patterns.empty());
}

TEST(RuleCheck, AFileThatCannotBeReadIsOneErrorForTheWholeFile) {
  support::TempDir dir;
  fs::create_directory(dir.Path("folder"));
  for (const std::string& path : {dir.Path("missing.xml"), dir.Path("folder")}) {
    const cli::RuleCheck check = cli::CheckRuleFile(path, "rules.xml");
    ASSERT_EQ(check.issues.size(), 1u) << path;
    EXPECT_EQ(check.issues[0].line, 0);
    EXPECT_TRUE(check.issues[0].error);
    EXPECT_NE(check.Format().find("rules.xml: error: cannot read the rule file"), std::string::npos)
        << check.Format();
    EXPECT_FALSE(check.parsed);
  }
}

// What the loader would fill, which --only and the run's summary use.
TEST(RuleCheck, KeepsThePatternsAndGroupsInFileOrderWithTheNamesTheyUse) {
  const cli::RuleCheck check = cli::CheckRuleFile(RuleFile("clean.xml"), "clean.xml");
  ASSERT_EQ(check.patterns.size(), 3u);
  EXPECT_EQ(check.patterns[0].name, "short-jump");
  EXPECT_TRUE(check.patterns[0].is_default);
  EXPECT_EQ(check.patterns[0].replace, "9090");
  const cli::CheckedPattern& call = check.patterns[1];
  EXPECT_EQ(call.name, "call-next");
  EXPECT_EQ(call.groups, (std::vector<std::string>{"jumps", "filler", "jumps", "filler"}));
  EXPECT_EQ(call.patterns, (std::vector<std::string>{"short-jump", "short-jump"}));
  EXPECT_TRUE(call.default_groups);
  EXPECT_TRUE(call.default_patterns);
  EXPECT_FALSE(check.patterns[2].default_groups);
  ASSERT_EQ(check.groups.size(), 2u);
  EXPECT_EQ(check.groups[1].texts, (std::vector<std::string>{"EB--",
                                                             "E9--------"
                                                             "-i-c[jump]-C[far]"}));
}

class CheckRulesCommand : public clitest::StagedRun {};

TEST_F(CheckRulesCommand, ExitStatusZeroCleanOneWarningsWithStrictTwoErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{RuleFile("clean.xml")}, 0},      {{RuleFile("clean.xml"), "--strict"}, 0},
      {{RuleFile("structure.xml")}, 0},  {{"--strict", RuleFile("structure.xml")}, 1},
      {{RuleFile("names.xml")}, 2},      {{RuleFile("syntax.xml"), "--strict"}, 2},
      {{RuleFile("broken_xml.xml")}, 2}, {{dir_.Path("missing.xml")}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"check-rules"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.code(), c.code) << args.back() << "\n" << outcome.out << outcome.err;
    // The messages on standard output, the count on standard error.
    const std::string file = c.args[0] == "--strict" ? c.args[1] : c.args[0];
    const cli::RuleCheck check = cli::CheckRuleFile(file, file);
    EXPECT_EQ(outcome.out, check.Format());
    EXPECT_NE(outcome.err.find(file + ": "), std::string::npos) << outcome.err;
  }
}

TEST_F(CheckRulesCommand, WithoutAFileChecksTheInstallationsRuleFile) {
  fs::copy_file(RuleFile("names.xml"), host_ + "/plugins/dravlen.xml");
  const Outcome outcome = Run({"check-rules"});
  EXPECT_EQ(outcome.code(), 2);
  EXPECT_EQ(outcome.out.rfind(host_ + "/plugins/dravlen.xml:3:3: error: duplicate group", 0), 0u)
      << outcome.out;
}

TEST_F(CheckRulesCommand, JsonIsOneDocumentWithTheSameMessages) {
  for (const char* name : {"names.xml", "clean.xml", "empty.xml"}) {
    const Outcome outcome = Run({"check-rules", "--json", RuleFile(name)});
    const nlohmann::json document = nlohmann::json::parse(outcome.out);  // throws if not one
    const cli::RuleCheck check = cli::CheckRuleFile(RuleFile(name), RuleFile(name));
    EXPECT_EQ(document["file"], RuleFile(name));
    EXPECT_EQ(document["errors"], check.errors());
    EXPECT_EQ(document["warnings"], check.warnings());
    ASSERT_EQ(document["messages"].size(), check.issues.size()) << name;
    for (size_t i = 0; i < check.issues.size(); ++i) {
      const nlohmann::json& m = document["messages"][i];
      const cli::RuleIssue& issue = check.issues[i];
      EXPECT_EQ(m.value("line", 0), issue.line);
      EXPECT_EQ(m.value("column", 0), issue.column);
      EXPECT_EQ(m["severity"], issue.error ? "error" : "warning");
      EXPECT_EQ(m["text"], issue.text);
      if (!issue.owner_kind.empty()) {
        EXPECT_EQ(m[issue.owner_kind], issue.owner);
      }
    }
    EXPECT_EQ(outcome.code(), check.ExitStatus(false));
  }
}

}  // namespace
