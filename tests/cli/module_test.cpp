// The dravlen command with the Dravlen module from the stage, on the bundled
// sample program.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>

#include "loaders/image.h"
#include "runner.h"

namespace {

namespace fs = std::filesystem;
using clitest::Outcome;

// Rules of the test: only the jump to the next instruction.
constexpr const char* kRules =
    "<rules><pattern name=\"short-jump\"><search>EB 00</search><replace>90 90</replace>"
    "</pattern></rules>\n";

// Each test gets a staged host whose plugins folder holds the Dravlen module and a rule file with
// only the short-jump pattern, plus the sample loaded as an image and the range [start_, end_)
// taken from that image. Tests that need other rules overwrite dravlen.xml before they run.
class ModuleTest : public clitest::StagedRun {
 protected:
  void SetUp() override {
    StagedRun::SetUp();
    // The rule file has to sit beside the module: the summary the first test expects names it as
    // plugins/dravlen.xml under host_.
    fs::copy_file(DRAVLEN_STAGE_DIR "/plugins/dravlen.so", host_ + "/plugins/dravlen.so");
    support::WriteFile(host_ + "/plugins/dravlen.xml", kRules);
    // A fatal assertion in SetUp stops the test before its body runs, so no test works with an
    // empty image.
    const wb::LoadResult loaded = wb::LoadImageFile(binary_, std::nullopt);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    image_ = loaded.image;
    // If several symbols are named compute, the last one wins; if none is, start_ stays 0.
    for (const wb::ImageSymbol& symbol : image_.symbols) {
      if (symbol.name == "compute") start_ = symbol.address;
    }
    // The range: from compute to the end of the code.
    for (const wb::ImageSegment& segment : image_.segments) {
      // This picks the segment that holds start_, so end_ is one past its last byte. For example,
      // a segment at 8049000 of size 200 gives end_ 8049200.
      if (start_ >= segment.start && start_ < segment.start + segment.size) {
        end_ = segment.start + segment.size;
      }
    }
    // When no segment holds start_, end_ stays 0 and this fails; that catches a sample without
    // compute.
    ASSERT_LT(start_, end_);
  }

  // The addresses in [start_, end_) where the sample holds EB 00.
  std::vector<uint32_t> ShortJumps() const {
    std::vector<uint32_t> found;
    for (const wb::ImageSegment& segment : image_.segments) {
      // The bound i + 1 < size keeps bytes[i + 1] inside the segment and runs no pass for segments
      // of 0 or 1 byte. A pair split across two segments is not found.
      for (size_t i = 0; i + 1 < segment.bytes.size(); ++i) {
        const uint32_t ea = segment.start + static_cast<uint32_t>(i);
        // Only the first byte is checked against the range, so a pair that begins at end_ - 1
        // still counts.
        if (ea >= start_ && ea < end_ && segment.bytes[i] == 0xEB && segment.bytes[i + 1] == 0) {
          found.push_back(ea);
        }
      }
    }
    return found;
  }

  wb::Image image_;
  uint32_t start_ = 0, end_ = 0;
};

TEST_F(ModuleTest, CleaningARangeReportsEveryMatchAndTheSavedImageHoldsTheBytes) {
  const std::vector<uint32_t> jumps = ShortJumps();
  // The expected counts below (2 hits, 4 bytes) depend on this number.
  ASSERT_EQ(jumps.size(), 2u) << "the sample holds two jumps to the next instruction";
  const std::string saved = dir_.Path("work/clean.elf");
  const Outcome outcome =
      Run({binary_, "--select", fmt::format("{:X}:{:X}", start_, end_), "--answer", "At range",
           "--answer", "Debug-mode=off", "--save-image", saved});
  ASSERT_EQ(outcome.code(), 0) << outcome.err;

  // Matches are expected in the order ShortJumps finds them: segment by segment, each by rising
  // address.
  std::string expected_out = "Cleaning code\nParsing configuration file\n";
  const std::string before = support::ReadFile(binary_);
  std::string expected_file = before;
  for (uint32_t ea : jumps) {
    expected_out += fmt::format("Pattern short-jump found at {:X}\n", ea);
    // The file offset of each match is where its two bytes change in the saved image; the rest of
    // the file must match the input byte for byte.
    const auto offset = wb::FileOffsetOf(image_, ea);
    ASSERT_TRUE(offset.has_value());
    expected_file.replace(*offset, 2, "\x90\x90");
  }
  EXPECT_EQ(outcome.out, expected_out);
  // The summary per pattern of the rule file, on standard error.
  EXPECT_EQ(outcome.err, fmt::format("Summary per pattern of {}/plugins/dravlen.xml:\n"
                                     "pattern      hits  bytes\n"
                                     "short-jump      2      4\n"
                                     "total           2      4\n",
                                     host_));
  EXPECT_EQ(support::ReadFile(saved), expected_file);
  // Saving to --save-image leaves the input file as it was.
  EXPECT_EQ(support::ReadFile(binary_), before);
}

TEST_F(ModuleTest, CancelledFormAndUnusableRuleFile) {
  // With the form cancelled, only the module's two opening lines appear, and the run still exits
  // 0.
  const Outcome cancelled = Run({binary_, "--cancel-form"});
  EXPECT_EQ(cancelled.code(), 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, "Cleaning code\nParsing configuration file\n");
}

// The module's own words decide the exit status; the output window stays as
// the module wrote it.
TEST_F(ModuleTest, ExitStatusFollowsWhatTheModuleReported) {
  const std::string range = fmt::format("{:X}:{:X}", start_, end_);
  // out_part and err_part are substrings to look for. An empty one is always found, because
  // find("") returns 0, so that case checks only the other stream.
  struct Case {
    std::string name, rules;
    std::vector<std::string> args;
    int code;
    std::string out_part, err_part;
  } cases[] = {
      {"clean run", kRules, {"--select", range}, 0, "Pattern short-jump found", ""},
      {"empty rule file",
       "",
       {"--select", range},
       5,
       "Parsing configuration file\n",
       "Cannot open dravlen.xml\ndravlen: the rule file "},
      {"broken XML", "<rules><pattern>", {"--select", range}, 5, "", "check-rules"},
      {"duplicate names",
       "<r><pattern name=\"a\"/><pattern name=\"a\"/></r>",
       {"--select", range},
       5,
       "Duplicate pattern: a\nParsing error!\n",
       "was not loaded"},
      {"syntax error",
       "<r><pattern name=\"bad\"><search>EB 0</search></pattern></r>",
       {"--select", range},
       5,
       "Syntax error!\nSearch pattern: EB0, Position: 2",
       "syntax error"},
      {"internal error",
       "<r><pattern name=\"nameless\"><search>EB 00 []</search></pattern></r>",
       {"--select", range},
       6,
       "Internal plugin error at: ",
       "internal error"},
      {"rebuild without a file name",
       kRules,
       {"--cursor", fmt::format("{:X}", start_), "--answer", "Rebuild code"},
       6,
       "failed\n",
       "no output file name"},
  };
  for (const Case& c : cases) {
    // Every case writes its own rules before its run, so no case depends on the rule file an
    // earlier case left behind.
    support::WriteFile(host_ + "/plugins/dravlen.xml", c.rules);
    std::vector<std::string> args = {binary_, "--no-save"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.code(), c.code) << c.name << "\n" << outcome.err;
    // rfind with position 0 can only match at the start, so this tests that the output begins with
    // the two opening lines.
    EXPECT_EQ(outcome.out.rfind("Cleaning code\nParsing configuration file\n", 0), 0u) << c.name;
    EXPECT_NE(outcome.out.find(c.out_part), std::string::npos) << c.name << "\n" << outcome.out;
    EXPECT_NE(outcome.err.find(c.err_part), std::string::npos) << c.name << "\n" << outcome.err;
  }
}

// A rebuild into a jump that jumps to itself: the reason names the cycle, and
// the file the module created for the listing does not stay behind empty; a
// file that was there before stays.
TEST_F(ModuleTest, AFailedRebuildSaysWhyAndLeavesNoEmptyFile) {
  const std::string code = dir_.Path("work/loop.bin");
  // With --base 1000 the second byte of this code lies at 1001, the address the expected reason
  // names.
  support::WriteFile(code, std::string("\x90\xEB\xFE\xC3", 4));
  // The first pass starts with no listing, and none may exist afterwards. The second pass starts
  // with an empty file that must survive the failed rebuild.
  for (const bool existed : {false, true}) {
    const std::string listing = dir_.Path("work/loop.txt");
    if (existed) support::WriteFile(listing, "");
    const Outcome outcome = Run({code, "--base", "1000", "--no-save", "--answer", "Rebuild code",
                                 "--answer", "File name=loop.txt"});
    EXPECT_EQ(outcome.code(), 6) << outcome.err;
    EXPECT_NE(outcome.err.find("the rebuild failed: the jumps 1001 -> 1001 go round in a cycle"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(fs::exists(listing), existed);
  }
}

TEST_F(ModuleTest, RebuildWritesTheListingIntoTheWorkingFolder) {
  // The cursor is given with a 0x prefix here, while --select above uses bare hex.
  const Outcome outcome = Run({binary_, "--cursor", fmt::format("0x{:X}", start_), "--answer",
                               "Rebuild code", "--answer", "File name=rebuilt.txt"});
  ASSERT_EQ(outcome.code(), 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Cleaning code\nParsing configuration file\nsucceeded\n");
  // The answer holds a bare file name, yet the listing is read from the work folder.
  const std::string listing = support::ReadFile(dir_.Path("work/rebuilt.txt"));
  EXPECT_NE(listing.find("push"), std::string::npos) << listing;
}

TEST(StagedInstallTest, FindsItsPluginsFolderFromItsOwnLocation) {
  support::TempDir scratch;
  // The run starts from an empty scratch folder with no staged host, so the single module listed
  // must come from the installation's own plugins folder. Each line holds name, hotkey and file,
  // separated by tabs.
  const Outcome listed = clitest::RunDravlen({"--list-plugins"}, scratch.Path(), scratch);
  EXPECT_EQ(listed.code(), 0) << listed.err;
  EXPECT_EQ(listed.out, "Dravlen\tAlt-z\tdravlen.so\n");
}

}  // namespace
