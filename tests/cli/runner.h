// Runs the staged dravlen program as a user would, capturing what it writes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/support.h"

namespace clitest {

struct Outcome {
  int status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
  // The exit code, or -1 when the program ended by a signal.
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// Runs a program (argv_text[0], a path) in the folder cwd, standard input
// from /dev/null (so nothing is asked interactively), and the outputs into
// files of scratch; RunDravlen runs dravlen with args so.
// in_child, when given, runs in the child just before dravlen starts (to
// give it another standard output, a limit, another user).
inline Outcome RunProgram(std::vector<std::string> argv_text, const std::string& cwd,
                          const support::TempDir& scratch,
                          const std::function<void()>& in_child = {}) {
  const std::string out_path = scratch.Path("stdout"), err_path = scratch.Path("stderr");
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    signal(SIGINT, SIG_DFL);
    if (in_child) in_child();
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  waitpid(pid, &outcome.status, 0);
  outcome.out = support::ReadFile(out_path);
  outcome.err = support::ReadFile(err_path);
  return outcome;
}

inline Outcome RunDravlen(const std::vector<std::string>& args, const std::string& cwd,
                          const support::TempDir& scratch,
                          const std::function<void()>& in_child = {}) {
  std::vector<std::string> argv_text = {DRAVLEN_CLI};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  return RunProgram(argv_text, cwd, scratch, in_child);
}

// Runs a program (argv_text[0], a path) in the folder cwd with a
// pseudo-terminal for its three standard streams, types typed, and returns
// everything the terminal showed in out (err stays empty: the terminal
// merges the streams). Reading ends when the program closes the terminal, or
// after 20 s without output, so a hung program fails on its status instead
// of hanging the test.
inline Outcome RunOnTerminal(std::vector<std::string> argv_text, const std::string& cwd,
                             const std::string& typed) {
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  EXPECT_GT(pid, 0);
  if (pid < 0) return outcome;
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  char buffer[4096];
  for (;;) {
    pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) break;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the program ended and closed the terminal
    outcome.out.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  waitpid(pid, &outcome.status, 0);
  return outcome;
}

// Empty when the two file contents are equal, else where they first differ
// (binary contents make unreadable failure messages when printed whole).
inline std::string FirstDifference(const std::string& actual, const std::string& expected) {
  const size_t common = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < common; ++i) {
    if (actual[i] != expected[i]) {
      return "offset " + std::to_string(i) + ": " +
             std::to_string(static_cast<unsigned char>(actual[i])) + " instead of " +
             std::to_string(static_cast<unsigned char>(expected[i]));
    }
  }
  if (actual.size() != expected.size()) {
    return "size " + std::to_string(actual.size()) + " instead of " +
           std::to_string(expected.size());
  }
  return "";
}

// A scratch installation folder (host/plugins/, empty) and a work folder
// holding a copy of the bundled sample program; the program runs in the work
// folder, so whatever it writes there (the debug log, listings) stays there.
class StagedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(host_ + "/plugins");
    std::filesystem::create_directories(work_);
    std::filesystem::copy_file(DRAVLEN_STAGE_DIR "/examples/sample.elf", binary_);
  }

  // Runs dravlen with --host-dir naming the scratch installation folder.
  Outcome Run(std::vector<std::string> args, const std::function<void()>& in_child = {}) {
    args.insert(args.begin(), {"--host-dir", host_});
    return RunDravlen(args, work_, scratch_, in_child);
  }

  // As Run, on a terminal that typed is typed into (RunOnTerminal).
  Outcome RunOnTerminal(std::vector<std::string> args, const std::string& typed = "") {
    args.insert(args.begin(), {DRAVLEN_CLI, "--host-dir", host_});
    return clitest::RunOnTerminal(args, work_, typed);
  }

  support::TempDir dir_, scratch_;
  std::string host_ = dir_.Path("host");
  std::string work_ = dir_.Path("work");
  std::string binary_ = dir_.Path("work/sample.elf");
};

}  // namespace clitest
