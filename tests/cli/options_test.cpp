// Options stand before or after the binary alike, for the run and for every
// command, and an option that takes a value takes exactly one.
#include <gtest/gtest.h>

#include <filesystem>

#include "runner.h"

namespace {

namespace fs = std::filesystem;
using clitest::Outcome;

// Each test gets a staged host with the probe module, plus a difference file in the work folder
// that the apply-dif cases read.
class OptionsTest : public clitest::StagedRun {
 protected:
  void SetUp() override {
    StagedRun::SetUp();
    fs::copy_file(std::string(FAKE_PLUGIN_DIR) + "/probe.so", host_ + "/plugins/probe.so");
    support::WriteFile(
        dir_.Path("work/one.dif"),
        "This difference file was created by Dravlen\n\nsample.elf\n00001011: EB 41\n");
  }
};

TEST_F(OptionsTest, AnswerTakesOneValueSoTheBinaryAfterItStaysTheBinary) {
  // Had --answer taken a second value, binary_ would have been used up. The probe prints mode,
  // checks, address and note: Beta gives mode 1, no check box gives 0, the address is the cursor's
  // 8049000, and the note is x.txt.
  const Outcome outcome = Run({"--answer", "Beta", "--answer", "Note=x.txt", binary_});
  ASSERT_EQ(outcome.code(), 0) << outcome.err;
  EXPECT_NE(outcome.out.find("form 1 0 8049000 x.txt\n"), std::string::npos) << outcome.out;
}

TEST_F(OptionsTest, EveryCommandTakesItsOptionsBeforeAndAfterTheBinary) {
  // {command, options, what standard output holds}; the binary goes either
  // right after the command or after the options.
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> options;
    std::string out_part;
  } cases[] = {
      {{}, {"--cursor", "8049007", "--answer", "Beta"}, "form 1 0 8049007"},
      {{"run"}, {"--answer", "Note=n", "--batch"}, "form 1 0 8049000 n"},
      {{"patches"}, {"--range", "8049000:8049010"}, "No patches."},
      {{"revert"}, {"--range", "8049000:8049010"}, "Reverted 0 bytes."},
      {{"export-dif"}, {"-o", dir_.Path("work/out.dif")}, "out.dif was not written"},
      {{"listing"}, {"--range", "8049000:8049002"}, "08049000"},
      {{"listing"}, {"-o", dir_.Path("work/out.lst"), "--range", "8049000:8049002"}, ""},
      {{"graph"}, {"--db", dir_.Path("work/other.dravdb")}, "digraph"},
      {{"save-image"}, {"--db", dir_.Path("work/other.dravdb")}, "Wrote"},
  };
  for (const Case& c : cases) {
    for (const bool binary_first : {true, false}) {
      std::vector<std::string> args = c.command;
      // The binary goes either right after the command or after all the options.
      if (binary_first) args.push_back(binary_);
      args.insert(args.end(), c.options.begin(), c.options.end());
      if (!binary_first) args.push_back(binary_);
      // save-image names its output after the binary.
      if (c.command == std::vector<std::string>{"save-image"}) {
        // The output path is pushed after the binary in both orders. Different names keep the
        // second run from meeting the first run's file.
        args.push_back(dir_.Path(binary_first ? "work/a.elf" : "work/b.elf"));
      }
      std::string shown;
      // Only used to name the failing command line in the messages.
      for (const std::string& a : args) shown += a + " ";
      const Outcome outcome = Run(args);
      EXPECT_EQ(outcome.code(), 0) << shown << "\n" << outcome.err;
      EXPECT_NE(outcome.out.find(c.out_part), std::string::npos) << shown << "\n" << outcome.out;
    }
  }
  // The two positionals of apply-dif keep their order; options go anywhere.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"apply-dif", "--db", dir_.Path("work/a.dravdb"), binary_, dir_.Path("work/one.dif")},
           {"apply-dif", binary_, dir_.Path("work/one.dif"), "--db", dir_.Path("work/b.dravdb")}}) {
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.code(), 0) << args.back() << "\n" << outcome.err;
  }
}

TEST_F(OptionsTest, AValueOptionGivenTwiceOrWithoutItsValueIsAUsageError) {
  // The first two cases give a value option twice. The last two end with a value option that has
  // nothing after it.
  const std::vector<std::vector<std::string>> cases = {
      {binary_, "--cursor", "8049000", "--cursor", "8049001"},
      {"patches", binary_, "--range", "1:2", "--range", "3:4"},
      {binary_, "--answer"},
      {"graph", binary_, "-o"},
  };
  for (const std::vector<std::string>& args : cases) {
    const Outcome outcome = Run(args);
    // Exit code 1 marks a usage error, as against 4 for output errors and 5 or 6 for what the
    // module reports.
    EXPECT_EQ(outcome.code(), 1) << args[1] << args.back() << "\n" << outcome.err;
  }
}

}  // namespace
