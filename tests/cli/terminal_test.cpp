// The dravlen command on a terminal (a pseudo-terminal here): forms are
// asked line by line unless answers or --batch say otherwise, and the wait
// box is drawn.
#include <gtest/gtest.h>

#include <filesystem>

#include "runner.h"

namespace {

namespace fs = std::filesystem;

class TerminalTest : public clitest::StagedRun {
 protected:
  void SetUp() override {
    StagedRun::SetUp();
    fs::copy_file(std::string(FAKE_PLUGIN_DIR) + "/probe.so", host_ + "/plugins/probe.so");
  }

  // Runs dravlen on the sample with a terminal for its three standard
  // streams, types typed, and returns everything the terminal showed.
  std::string OnTerminal(std::vector<std::string> args, const std::string& typed) {
    args.insert(args.begin(), binary_);
    const clitest::Outcome shown = RunOnTerminal(args, typed);
    EXPECT_EQ(shown.code(), 0) << shown.out;
    return shown.out;
  }
};

TEST_F(TerminalTest, FormIsAskedOnTheTerminalAndTheWaitBoxDrawn) {
  // Alpha instead of the module's Beta; the five boxes, the address and the
  // note kept; confirmed.
  const std::string shown = OnTerminal({}, "1\n\n\n\n\n\n\n\n\n");
  EXPECT_NE(shown.find("  * 2) Beta - Second mode"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Choose 1-2 [2]: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Note [note]: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("form 0 0 8049000 note"), std::string::npos) << shown;
  EXPECT_NE(shown.find("| Probe: working... "), std::string::npos) << shown;
}

TEST_F(TerminalTest, AnswersOrBatchMeanNoQuestions) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--answer", "Beta"}, std::vector<std::string>{"--batch"}}) {
    const std::string shown = OnTerminal(args, "");
    EXPECT_EQ(shown.find("Choose"), std::string::npos) << shown;
    EXPECT_NE(shown.find("form "), std::string::npos) << shown;
  }
}

}  // namespace
