// A run's rule file and summary: --rules (checked first), --only, the
// summary per pattern after a range, --quiet and --json.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "loaders/image.h"
#include "runner.h"

namespace {

namespace fs = std::filesystem;
using clitest::Outcome;

// Two patterns that both rewrite the sample's jumps to the next
// instruction (EB 00), one through a group, and one that applies another.
constexpr const char* kInstalledRules =
    "<rules>\n"
    "  <group name=\"fill\"><search>90</search></group>\n"
    "  <pattern name=\"nops\"><search>EB 00</search><replace>90 90</replace></pattern>\n"
    "  <pattern name=\"traps\"><search>-j[fill] EB 00</search><replace>CC CC</replace></pattern>\n"
    "  <pattern name=\"outer\"><search>-P[nops]</search></pattern>\n"
    "</rules>\n";

class RunRulesTest : public clitest::StagedRun {
 protected:
  void SetUp() override {
    StagedRun::SetUp();
    fs::copy_file(DRAVLEN_STAGE_DIR "/plugins/dravlen.so", host_ + "/plugins/dravlen.so");
    support::WriteFile(host_ + "/plugins/dravlen.xml", kInstalledRules);
    const wb::LoadResult loaded = wb::LoadImageFile(binary_, std::nullopt);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    uint32_t start = 0, end = 0;
    for (const wb::ImageSymbol& symbol : loaded.image.symbols) {
      if (symbol.name == "compute") start = symbol.address;
    }
    for (const wb::ImageSegment& segment : loaded.image.segments) {
      if (start >= segment.start && start < segment.start + segment.size) {
        end = segment.start + segment.size;
      }
    }
    ASSERT_LT(start, end);
    range_ = fmt::format("{:X}:{:X}", start, end);
  }

  // A dry run over the sample's code with the extra arguments.
  Outcome Clean(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {binary_,    "--select", range_,     "--answer",
                                     "At range", "--batch",  "--dry-run"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  std::string range_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(RunRulesTest, RulesFileGoodWithWarningsBrokenAndMissing) {
  support::WriteFile(dir_.Path("good.xml"),
                     "<rules><pattern name=\"other\" kind=\"x\"><search>EB 00</search>"
                     "<replace>90 90</replace></pattern></rules>\n");
  support::WriteFile(dir_.Path("broken.xml"),
                     "<rules>\n<pattern name=\"other\"><search>EB 0</search></pattern></rules>\n");
  const std::string installed = support::ReadFile(host_ + "/plugins/dravlen.xml");

  const Outcome good = Clean({"--rules", dir_.Path("good.xml")});
  EXPECT_EQ(good.code(), 0) << good.err;
  EXPECT_EQ(Count(good.out, "Pattern other found at "), 2u) << good.out;
  EXPECT_EQ(Count(good.out, "Pattern nops found at "), 0u) << good.out;
  // The warning first, the summary naming the file at the end.
  EXPECT_EQ(good.err.rfind(dir_.Path("good.xml") + ":1:8: warning: attribute kind=", 0), 0u)
      << good.err;
  EXPECT_NE(good.err.find("Summary per pattern of " + dir_.Path("good.xml") + ":\n"),
            std::string::npos)
      << good.err;

  const Outcome broken = Clean({"--rules", dir_.Path("broken.xml")});
  EXPECT_EQ(broken.code(), 5);
  EXPECT_EQ(broken.out, "");  // the module never ran
  EXPECT_EQ(broken.err.rfind(dir_.Path("broken.xml") + ":2:34: error: pattern \"other\"", 0), 0u)
      << broken.err;

  const Outcome missing = Clean({"--rules", dir_.Path("missing.xml")});
  EXPECT_EQ(missing.code(), 5);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("cannot read the rule file"), std::string::npos) << missing.err;

  // The installation is left as it was, and no folder of a run stays behind.
  EXPECT_EQ(support::ReadFile(host_ + "/plugins/dravlen.xml"), installed);
  EXPECT_EQ(std::distance(fs::directory_iterator(host_ + "/plugins"), fs::directory_iterator()), 2);
}

TEST_F(RunRulesTest, OnlyKeepsTheNamedPatternsAndTheGroupsTheyUse) {
  const Outcome traps = Clean({"--only", "traps"});
  EXPECT_EQ(traps.code(), 0) << traps.err;
  EXPECT_EQ(Count(traps.out, "Pattern traps found at "), 2u) << traps.out;
  EXPECT_EQ(Count(traps.out, "Pattern nops found at "), 0u) << traps.out;
  EXPECT_EQ(traps.err.find("not found"), std::string::npos) << traps.err;  // fill came along
  EXPECT_EQ(Count(traps.err, " -> CC CC"), 2u) << traps.err;

  const Outcome both = Clean({"--only", "outer,nops"});
  EXPECT_EQ(both.code(), 0) << both.err;
  EXPECT_EQ(Count(both.out, "Pattern traps found at "), 0u) << both.out;
  EXPECT_EQ(Count(both.err, " -> 90 90"), 2u) << both.err;

  struct Case {
    std::string only, message;
  } refused[] = {
      {"nops,zz", "has no pattern named \"zz\""},
      {"outer", "the pattern \"outer\" applies the pattern \"nops\""},
  };
  for (const Case& c : refused) {
    const Outcome outcome = Clean({"--only", c.only});
    EXPECT_EQ(outcome.code(), 1) << c.only;
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
}

TEST_F(RunRulesTest, SummaryIsInRuleFileOrderAndJsonReadsBack) {
  const Outcome text = Clean({"--only", "traps,nops"});
  ASSERT_EQ(text.code(), 0) << text.err;
  // Rule-file order (nops before traps), not the order the module tries
  // them in: traps came first there and left nothing for nops.
  EXPECT_NE(text.err.find("pattern   hits  bytes\n"
                          "nops         0      0\n"
                          "traps        2      4\n"
                          "total        2      4\n"),
            std::string::npos)
      << text.err;

  // Whether a patch diverges or not, the document counts it as the
  // verification's table does, and the exit status follows.
  const Outcome json = Clean({"--only", "nops", "--json", "--verify"});
  const nlohmann::json document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["mode"], "range");
  EXPECT_EQ(document["exit_status"], json.code());
  ASSERT_EQ(document["patterns"].size(), 1u);
  EXPECT_EQ(document["patterns"][0]["pattern"], "nops");
  EXPECT_EQ(document["patterns"][0]["hits"], 2);
  EXPECT_EQ(document["patterns"][0]["bytes"], 4);
  const nlohmann::json& nops = document["patterns"][0];
  EXPECT_EQ(nops["patches"], 2);
  EXPECT_EQ(nops["verified"].get<int>() + nops["diverged"].get<int>(), 2);
  EXPECT_EQ(document["total"]["hits"], 2);
  EXPECT_EQ(document["not_verified"].size(), nops["diverged"].get<size_t>());
  EXPECT_EQ(json.code(), nops["diverged"] == 0 ? 0 : 7);
  // The output window went to standard error.
  EXPECT_EQ(Count(json.err, "Pattern nops found at "), 2u) << json.err;
}

TEST_F(RunRulesTest, QuietHidesFoundLinesOnATerminalOnly) {
  const Outcome plain = Clean({});
  const Outcome quiet = Clean({"--quiet"});
  EXPECT_EQ(quiet.out, plain.out);  // not a terminal: byte for byte
  EXPECT_EQ(Count(plain.out, " found at "), 2u) << plain.out;

  auto on_terminal = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {binary_,    "--select", range_,     "--answer",
                                     "At range", "--batch",  "--dry-run"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome shown = RunOnTerminal(args);
    EXPECT_EQ(shown.code(), 0) << shown.out;
    return shown.out;
  };
  EXPECT_EQ(Count(on_terminal({}), " found at "), 2u);
  const std::string shown = on_terminal({"--quiet"});
  EXPECT_EQ(Count(shown, " found at "), 0u) << shown;
  EXPECT_NE(shown.find("Cleaning code"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Summary per pattern of"), std::string::npos) << shown;
}

}  // namespace
