// The shell completion scripts and the manual page that the build writes
// into the stage: every command and option that --help shows is in them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "runner.h"

namespace {

using clitest::Outcome;

// The options of each command as its --help lists them ("" for the top
// level): lines of the form "  -o,--output FILE  ...".
class ShellFilesTest : public clitest::StagedRun {
 protected:
  std::set<std::string> OptionsInHelp(const std::vector<std::string>& command) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    const Outcome help = Run(args);
    EXPECT_EQ(help.code(), 0) << help.err;
    std::set<std::string> options;
    std::istringstream lines(help.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("  -", 0) != 0) continue;
      std::string names = line.substr(2, line.find(' ', 2) - 2);
      names = names.substr(0, names.find('{'));  // --verify{check}
      std::istringstream split(names);
      for (std::string name; std::getline(split, name, ',');) options.insert(name);
    }
    return options;
  }

  std::map<std::string, std::set<std::string>> HelpOfEveryCommand() {
    const Outcome help = Run({"--help"});
    std::map<std::string, std::set<std::string>> commands = {{"", OptionsInHelp({})}};
    const size_t at = help.out.find("\nSubcommands:\n");
    EXPECT_NE(at, std::string::npos) << help.out;
    std::istringstream lines(help.out.substr(at + 14));
    std::string line;
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
      const std::string name = line.substr(2, line.find(' ', 2) - 2);
      commands[name] = OptionsInHelp({name});
    }
    return commands;
  }

  static std::string Staged(const std::string& path) {
    return support::ReadFile(std::string(DRAVLEN_STAGE_DIR) + "/" + path);
  }
};

// bash itself completes each command's options and the command names.
TEST_F(ShellFilesTest, BashCompletesEveryCommandAndOption) {
  const auto commands = HelpOfEveryCommand();
  ASSERT_GT(commands.size(), 10u);
  ASSERT_TRUE(commands.count("patches") && commands.at("patches").count("--json"));
  std::string script = Staged("share/bash-completion/completions/dravlen");
  script +=
      "complete_line() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _dravlen;\n"
      "  printf '%s\\n' \"${COMPREPLY[@]}\" | sort; echo ===; }\n"
      "cd /nonexistent-folder 2>/dev/null\n";  // file names play no part
  for (const auto& [name, options] : commands) {
    script += "complete_line dravlen " + name + " -\n";
  }
  script += "complete_line dravlen ''\ncomplete_line dravlen --db ''\n";
  support::TempDir dir;
  support::WriteFile(dir.Path("complete.sh"), script);
  const Outcome ran = clitest::RunProgram({"/bin/bash", dir.Path("complete.sh")}, dir.Path(), dir);
  ASSERT_EQ(ran.code(), 0) << ran.err;

  std::vector<std::set<std::string>> replies(1);
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "===") {
      replies.emplace_back();
    } else if (!line.empty()) {
      replies.back().insert(line);
    }
  }
  ASSERT_EQ(replies.size(), commands.size() + 3) << ran.out;
  size_t i = 0;
  std::set<std::string> names;
  for (const auto& [name, options] : commands) {
    EXPECT_EQ(replies[i++], options) << "dravlen " << name << " -<TAB>";
    if (!name.empty()) names.insert(name);
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(replies[i].count(name)) << "dravlen <TAB> offers " << name;
  }
  EXPECT_FALSE(replies[i].count("completion")) << "hidden commands stay hidden";
}

// The zsh function and the manual page give each command its own options.
TEST_F(ShellFilesTest, ZshAndTheManualPageNameEveryCommandAndOption) {
  const auto commands = HelpOfEveryCommand();
  const std::string zsh = Staged("share/zsh/site-functions/_dravlen");
  const std::string man = Staged("share/man/man1/dravlen.1");
  EXPECT_EQ(zsh.rfind("#compdef dravlen\n", 0), 0u);
  EXPECT_EQ(man.rfind(".TH DRAVLEN 1", 0), 0u);
  auto roff = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  for (const auto& [name, options] : commands) {
    // zsh: the case branch "(name)" up to its ";;".
    const size_t branch = zsh.find("    (" + (name.empty() ? "''" : name) + ")\n");
    ASSERT_NE(branch, std::string::npos) << name;
    const std::string zsh_part = zsh.substr(branch, zsh.find(";;", branch) - branch);
    // man: the section of the command, up to the next one.
    const size_t section =
        name.empty() ? man.find(".SH OPTIONS\n") : man.find(".SS \"dravlen " + roff(name) + " ");
    ASSERT_NE(section, std::string::npos) << name;
    const std::string man_part = man.substr(section, man.find(".S", section + 3) - section);
    for (const std::string& option : options) {
      EXPECT_TRUE(zsh_part.find("'" + option + "[") != std::string::npos ||
                  zsh_part.find("'*" + option + "[") != std::string::npos)  // repeatable
          << name << " " << option;
      EXPECT_NE(man_part.find(roff(option)), std::string::npos) << name << " " << option;
    }
    if (!name.empty()) {
      EXPECT_NE(zsh.find("    '" + name + ":"), std::string::npos) << name;
    }
  }
}

}  // namespace
