// The command line built for one parse (only the subcommand the words name)
// parses every line as the whole tree does: the same help, errors, exit
// codes, subcommand and option values.
#include "command_line.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <set>
#include <sstream>

namespace {

using cli::CommandLine;
using cli::CommandLinePlan;
using Tree = CommandLinePlan::Tree;

// What one parse leaves behind, gathered so that the lean and whole-tree parses can be compared
// field by field.
struct Parsed {
  // The result of CommandLine::Parse; ALeanParseTakesEveryValue expects it empty when the words
  // parse without error.
  std::optional<int> code;
  std::string out, err;
  std::string command;  // the subcommand parsed
  std::string values;   // every option's value, as text
  // How many subcommands the app holds, which tells the lean tree, built for one command or for
  // none, from the whole one.
  size_t subcommands = 0;
};

// Brackets each word so that word boundaries survive in the text: a and b c give [a][b c].
std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += "[" + w + "]";
  return text;
}

std::string Values(const cli::OpenArgs& a) {
  return fmt::format("binary={} db={} base={} raw={} full_check={} wait={}", a.binary, a.db, a.base,
                     a.force_raw, a.full_check, a.wait);
}

// Puts every run and command argument into one string, so a single comparison shows whether both
// trees stored the same values.
std::string Values(const CommandLine& line) {
  const cli::RunArgs& r = line.run_args();
  const cli::CommandArgs& c = line.command_args();
  return fmt::format(
      "run: {} host_dir={} plugin={} list={} select={} cursor={} answers={} cancel={} batch={} "
      "save_image={} overwrite={} no_save={} dry_run={} time_limit={} verify={} rules={} "
      "only={} quiet={} json={}\n"
      "command: {} range={} all={} output={} dif={} address={} overwrite={} json={} run={} "
      "seed={} states={}",
      Values(r.open), r.host_dir, r.plugin, r.list_plugins, r.select, r.cursor, Join(r.answers),
      r.cancel_form, r.batch, r.save_image, r.overwrite_input, r.no_save, r.dry_run, r.time_limit,
      r.verify, r.rules, Join(r.only), r.quiet, r.json, Values(c.open), c.range, c.all, c.output,
      c.dif, c.address, c.overwrite_input, c.json, c.verify.run, c.verify.seed, c.verify.states);
}

// CLI11 lists an option's "Needs:" and "Excludes:" in the order of the
// options' addresses, which two trees built in one process need not share
// (the program builds one, on a fresh heap, in the order of the whole
// tree's). Those lists are compared as sets.
std::string SortedRelations(const std::string& text) {
  std::istringstream lines(text);
  std::string sorted;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream split(line);
    std::vector<std::string> words;
    for (std::string word; split >> word;) words.push_back(word);
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] != "Needs:" && words[i] != "Excludes:") continue;
      // end moves past the option names after the heading, so in Needs: --raw --base db only --raw
      // and --base are sorted.
      size_t end = i + 1;
      while (end < words.size() && words[end].starts_with("--")) ++end;
      std::sort(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                words.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Splitting on whitespace drops the indentation, so it is taken from the original line and put
    // back before the rejoined words.
    const size_t indent = line.find_first_not_of(' ');
    sorted += line.substr(0, indent == std::string::npos ? line.size() : indent) +
              fmt::format("{}\n", fmt::join(words, " "));
  }
  return sorted;
}

Parsed Parse(const CommandLinePlan& plan, const std::vector<std::string>& words) {
  // A program name goes first, as main would receive it; the pointers stay valid because words
  // outlives the parse.
  std::vector<const char*> argv = {"dravlen"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  CommandLine line(plan);
  std::ostringstream out, err;
  Parsed parsed;
  parsed.code = line.Parse(static_cast<int>(argv.size()), argv.data(), out, err);
  // Both output channels go through SortedRelations so the order CLI11 lists Needs and Excludes in
  // does not count as a difference.
  parsed.out = SortedRelations(out.str());
  parsed.err = SortedRelations(err.str());
  parsed.command = line.ParsedCommand();
  parsed.values = Values(line);
  // get_subcommands with an empty filter returns every subcommand the built app holds.
  parsed.subcommands = line.app().get_subcommands({}).size();
  return parsed;
}

CommandLinePlan Plan(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"dravlen"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  return cli::PlanCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Parses words with the planned tree and with the whole one; the plan must
// be the expected one, and the two parses alike in everything.
void ExpectSameParse(const std::vector<std::string>& words, Tree expected) {
  SCOPED_TRACE("dravlen " + Join(words));
  // The plan is made from the very words that are then parsed with it.
  const CommandLinePlan plan = Plan(words);
  ASSERT_EQ(plan.tree, expected);
  const Parsed lean = Parse(plan, words);
  // An empty plan is the whole tree; this is the parse the lean one is held against.
  const Parsed full = Parse({}, words);
  EXPECT_EQ(lean.code, full.code);
  EXPECT_EQ(lean.out, full.out);
  EXPECT_EQ(lean.err, full.err);
  EXPECT_EQ(lean.command, full.command);
  EXPECT_EQ(lean.values, full.values);
  // A command plan must hold just the named subcommand and a run plan none; the whole tree's count
  // is not checked.
  if (expected == Tree::kCommand) {
    EXPECT_EQ(plan.command, words.front());
    EXPECT_EQ(lean.subcommands, 1u);
  } else if (expected == Tree::kRun) {
    EXPECT_EQ(lean.subcommands, 0u);
  }
}

// The planner's name list must match the whole tree's subcommands exactly, and requiring more than
// ten keeps the test from passing on two empty sets.
TEST(CommandLineTest, ThePlannerKnowsEverySubcommandOfTheWholeTree) {
  const CommandLine full({});
  std::set<std::string> in_tree;
  for (const CLI::App* sub : full.app().get_subcommands({})) in_tree.insert(sub->get_name());
  std::set<std::string> planned;
  for (std::string_view name : cli::SubcommandNames()) planned.emplace(name);
  EXPECT_EQ(planned, in_tree);
  EXPECT_GT(in_tree.size(), 10u);
}

TEST(CommandLineTest, EveryCommandsHelpAndUsageErrorsAreTheSame) {
  for (std::string_view name : cli::SubcommandNames()) {
    const std::string command(name);
    // completion and man-page are left out because their words plan the whole tree, as the cases
    // of CommandsParseTheirOptionsAlike expect, not one command.
    if (command == cli::kCompletionName || command == cli::kManPageName) continue;
    ExpectSameParse({command, "--help"}, Tree::kCommand);
    ExpectSameParse({command, "-h", "a.bin"}, Tree::kCommand);
    ExpectSameParse({command}, Tree::kCommand);  // a missing binary, or the run's own check
    ExpectSameParse({command, "a.bin", "--version"}, Tree::kCommand);
    ExpectSameParse({command, "a.bin", "--no-such-option"}, Tree::kCommand);
    ExpectSameParse({command, "a.bin", "b", "c", "d"}, Tree::kCommand);
    // --db with no value after it, an error both trees must report alike.
    ExpectSameParse({command, "--db"}, Tree::kCommand);
  }
}

TEST(CommandLineTest, CommandsParseTheirOptionsAlike) {
  // Each case pairs the words with the tree the planner must choose, grouped as command parses,
  // runs on the top level, and parses that need everything.
  const std::vector<std::pair<std::vector<std::string>, Tree>> cases = {
      {{"patches", "a.bin", "--range", "10:20", "--json", "--db", "x.dravdb"}, Tree::kCommand},
      {{"patches", "--full-check", "--raw", "--base", "400000", "a.bin"}, Tree::kCommand},
      {{"patches", "a.bin", "--range", "1:2", "--range", "3:4"}, Tree::kCommand},
      {{"revert", "a.bin", "--all", "--range", "1:2"}, Tree::kCommand},
      {{"revert", "a.bin", "--all", "--wait"}, Tree::kCommand},
      {{"export-dif", "-o", "out.dif", "a.bin"}, Tree::kCommand},
      {{"save-image", "a.bin", "out.bin", "--overwrite-input"}, Tree::kCommand},
      {{"listing", "a.bin", "-oout.lst"}, Tree::kCommand},
      {{"graph", "a.bin", "main+4", "-o", "g.svg"}, Tree::kCommand},
      {{"xrefs", "a.bin", "401000", "--json"}, Tree::kCommand},
      {{"verify", "a.bin", "--run", "2", "--seed", "7", "--states", "9"}, Tree::kCommand},
      {{"verify", "a.bin", "--run", "0"}, Tree::kCommand},
      {{"verify", "a.bin", "--states", "0", "--run", "1", "--range", "1:2"}, Tree::kCommand},
      {{"check-rules", "rules.xml", "--strict", "--json", "--host-dir", "h"}, Tree::kCommand},
      {{"run", "a.bin", "--answer", "At range", "--answer", "Note=x", "--batch"}, Tree::kCommand},
      {{"run", "--only", "a,b", "--verify", "a.bin", "--time-limit", "2.5"}, Tree::kCommand},
      {{"run", "a.bin", "--verify=revert", "--dry-run", "--no-save"}, Tree::kCommand},
      {{"run", "a.bin", "--time-limit", "-1"}, Tree::kCommand},
      // The run on the top level.
      {{}, Tree::kRun},
      {{"a.bin"}, Tree::kRun},
      {{"--version"}, Tree::kRun},
      {{"a.bin", "--version"}, Tree::kRun},
      {{"--db", "x.dravdb", "a.bin", "--cursor", "main", "--select", "1:2", "--quiet"}, Tree::kRun},
      {{"a.bin", "--cancel-form", "--answer", "x"}, Tree::kRun},
      {{"a.bin", "--save-image", "o.bin", "--overwrite-input", "--json"}, Tree::kRun},
      {{"a.bin", "--overwrite-input"}, Tree::kRun},
      {{"--list-plugins", "--host-dir", "h", "--plugin", "Probe", "--rules", "r.xml"}, Tree::kRun},
      {{"a.bin", "b.bin"}, Tree::kRun},
      {{"--", "--a.bin"}, Tree::kRun},
      {{"a.bin", "--cursor"}, Tree::kRun},
      {{"--bogus"}, Tree::kRun},
      // Where a command's name is not first, or help on the top level, or
      // words after "--": the whole tree.
      {{"--help"}, Tree::kEverything},
      {{"-h"}, Tree::kEverything},
      {{"a.bin", "--help"}, Tree::kEverything},
      {{"--help-all"}, Tree::kEverything},
      {{"-hx"}, Tree::kEverything},
      {{"--help=x"}, Tree::kEverything},
      {{"--db", "x.dravdb", "patches", "a.bin"}, Tree::kEverything},
      {{"--host-dir", "h", "check-rules"}, Tree::kEverything},
      {{"a.bin", "--plugin", "patches"}, Tree::kEverything},
      {{"--", "patches"}, Tree::kEverything},
      {{"patches", "a.bin", "--", "b.bin"}, Tree::kEverything},
      {{"patches", "a.bin", "++", "--base", "0"}, Tree::kEverything},
      {{"patches", "revert"}, Tree::kEverything},
      {{"completion", "bash"}, Tree::kEverything},
      {{"man-page"}, Tree::kEverything},
  };
  for (const auto& [words, tree] : cases) ExpectSameParse(words, tree);
}

TEST(CommandLineTest, ALeanParseTakesEveryValue) {
  // The comparison above would pass if neither tree took the options.
  const Parsed parsed = Parse(Plan({"verify", "a.bin", "--run", "2", "--states", "9"}),
                              {"verify", "a.bin", "--run", "2", "--states", "9"});
  EXPECT_EQ(parsed.code, std::nullopt) << parsed.err;
  EXPECT_EQ(parsed.command, "verify");
  EXPECT_NE(parsed.values.find("command: binary=a.bin "), std::string::npos) << parsed.values;
  // seed was not given, so 1 here is its default, while run and states show that both given values
  // were stored.
  EXPECT_NE(parsed.values.find(" run=2 seed=1 states=9"), std::string::npos) << parsed.values;
}

}  // namespace
