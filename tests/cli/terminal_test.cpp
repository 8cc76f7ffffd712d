// The dravlen command on a terminal (a pseudo-terminal here): forms are
// asked line by line unless answers or --batch say otherwise, and the wait
// box is drawn.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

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

  // Runs dravlen with a terminal for its three standard streams, types
  // typed, and returns everything the terminal showed.
  std::string OnTerminal(std::vector<std::string> args, const std::string& typed) {
    args.insert(args.begin(), {DRAVLEN_CLI, "--host-dir", host_, binary_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (chdir(work_.c_str()) != 0) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string shown;
    char buffer[4096];
    for (;;) {
      pollfd ready = {master, POLLIN, 0};
      if (poll(&ready, 1, 20000) <= 0) break;  // a hung program fails below
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // the program ended and closed the terminal
      shown.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    return shown;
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
