// --verify and the verify command end to end, on the obfuscated sample with
// the default rules, and with a rule that breaks the code.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "cli/runner.h"
#include "loaders/image.h"
#include "support/support.h"

namespace {

using clitest::Outcome;

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// The counts of the summary's total line: hits, patches, verified, diverged,
// not checked.
std::vector<int> Totals(const std::string& report) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("total ", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::vector<int> out(5, -1);
    for (int& v : out) fields >> v;
    return out;
  }
  return {};
}

class VerifiedSample : public ::testing::Test {
 protected:
  void SetUp() override {
    support::WriteFile(dir_.Path("obfuscated.elf"), support::ReadFile(OBFUSCATED_SAMPLE));
    wb::LoadResult loaded = wb::LoadImageFile(OBFUSCATED_SAMPLE, std::nullopt);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    uint32_t start = 0, end = 0;
    for (const wb::ImageSymbol& s : loaded.image.symbols) {
      if (s.name == "sum_code") start = s.address;
    }
    // The code to clean runs from sum_code to the end of its segment.
    for (const wb::ImageSegment& s : loaded.image.segments) {
      if (start >= s.start && start - s.start < s.size) end = s.start + s.size;
    }
    ASSERT_LT(start, end);
    range_ = Hex(start) + ":" + Hex(end);
  }

  Outcome Run(std::vector<std::string> args) {
    return clitest::RunDravlen(args, dir_.Path(), scratch_);
  }

  // A cleaning run of the sample's code, with the extra arguments.
  Outcome Clean(std::vector<std::string> extra) {
    std::vector<std::string> args = {"obfuscated.elf", "--select", range_,
                                     "--answer",       "At range", "--batch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  support::TempDir dir_, scratch_;
  std::string range_;
};

TEST_F(VerifiedSample, EveryPatchOfTheDefaultRulesVerifies) {
  const Outcome cleaned = Clean({"--verify"});
  ASSERT_EQ(cleaned.code(), 0) << cleaned.err;
  const std::vector<int> totals = Totals(cleaned.err);
  ASSERT_EQ(totals.size(), 5u) << cleaned.err;
  EXPECT_GT(totals[1], 0) << cleaned.err;
  EXPECT_EQ(totals[2], totals[1]) << cleaned.err;  // verified == patches
  // A line for every pattern that the run found.
  std::istringstream messages(cleaned.out);
  std::string line;
  while (std::getline(messages, line)) {
    const size_t found = line.find(" found at ");
    if (line.rfind("Pattern ", 0) != 0 || found == std::string::npos) continue;
    const std::string name = line.substr(8, found - 8);
    EXPECT_NE(cleaned.err.find("\n" + name + " "), std::string::npos) << name << "\n"
                                                                      << cleaned.err;
  }

  // The same check later, from the database: the attribution was kept.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", "obfuscated.elf"},
        std::vector<std::string>{"verify", "obfuscated.elf", "--run", "1"}}) {
    const Outcome later = Run(args);
    EXPECT_EQ(later.code(), 0) << later.err;
    EXPECT_EQ(Totals(later.out), totals) << later.out;
    EXPECT_EQ(later.out, cleaned.err.substr(cleaned.err.find("Verification: "))) << later.out;
  }
  const Outcome none = Run({"verify", "obfuscated.elf", "--run", "2"});
  EXPECT_EQ(none.code(), 1);
  EXPECT_NE(none.err.find("runs 1 to 1"), std::string::npos) << none.err;
}

// A run's hits are read from the database only by a command that shows
// them: with the run's list damaged, the patch list is given as usual, and
// verifying the run ends with exit 2 and says what is damaged, writing
// nothing.
TEST_F(VerifiedSample, ADamagedHitListEndsOnlyTheCommandThatReadsIt) {
  ASSERT_EQ(Clean({}).code(), 0);
  const std::string db_path = dir_.Path("obfuscated.elf.dravdb");
  ASSERT_EQ(support::DamageLastByte(db_path, "run_hit_lists", "data", "run_id = 1"), 1);
  const std::string before = support::ReadFile(db_path);

  const Outcome listed = Run({"patches", "obfuscated.elf"});
  EXPECT_EQ(listed.code(), 0) << listed.err;
  EXPECT_NE(listed.out.find("run 1"), std::string::npos) << listed.out;
  const Outcome verified = Run({"verify", "obfuscated.elf", "--run", "1"});
  EXPECT_EQ(verified.code(), 2) << verified.err;
  EXPECT_NE(verified.err.find(
                "obfuscated.elf.dravdb: the database file is damaged: a run's pattern hits are "
                "damaged"),
            std::string::npos)
      << verified.err;
  EXPECT_TRUE(support::ReadFile(db_path) == before) << "nothing was saved";
}

// A rule that turns the loop's dec ecx into a nop: the loop never ends.
// --verify says so with exit status 7; --verify=revert also puts the bytes
// back before saving.
TEST_F(VerifiedSample, ADivergingPatchIsReportedAndCanBeReverted) {
  const std::string host = dir_.Path("host");
  std::filesystem::create_directories(host + "/plugins");
  std::filesystem::copy_file(DRAVLEN_STAGE_DIR "/plugins/dravlen.so", host + "/plugins/dravlen.so");
  support::WriteFile(host + "/plugins/dravlen.xml",
                     "<dravlen><pattern name=\"drop-dec\"><search>49 75</search>"
                     "<replace>90</replace></pattern></dravlen>\n");

  const Outcome checked = Clean({"--host-dir", host, "--verify", "--dry-run"});
  EXPECT_EQ(checked.code(), 7) << checked.err;
  EXPECT_NE(checked.err.find("diverged: "), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("(1 byte, drop-dec): ecx: "), std::string::npos) << checked.err;

  const Outcome reverted = Clean({"--host-dir", host, "--verify=revert"});
  EXPECT_EQ(reverted.code(), 7) << reverted.err;
  EXPECT_NE(reverted.err.find("Reverted 1 diverging patch (1 byte)"), std::string::npos)
      << reverted.err;
  EXPECT_EQ(Run({"patches", "obfuscated.elf"}).out, "No patches.\n");

  const Outcome bad = Clean({"--verify=maybe"});
  EXPECT_EQ(bad.code(), 1);
  EXPECT_NE(bad.err.find("--verify=maybe"), std::string::npos) << bad.err;
}

}  // namespace
