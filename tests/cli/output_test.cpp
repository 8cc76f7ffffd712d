// Where the dravlen command's results go: only into regular files the user
// may write, never into the input or its database, whole or not at all; a
// standard output that fails is an output error that costs no work; a run
// that would not end on its own ends at a time limit or on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>
#include <iostream>
#include <set>

#include "runner.h"
#include "window_output.h"

namespace {

namespace fs = std::filesystem;
using clitest::Outcome;

// A pattern that applies, at the same address, a pattern that matches
// without moving: it repeats until Cancel is pressed.
constexpr const char* kEndlessRules =
    "<rules><pattern name=\"still\"><search>-=[1]</search><replace></replace></pattern>"
    "<pattern name=\"again\" default=\"on\"><search>-a[still]</search><replace></replace>"
    "</pattern></rules>\n";

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// Ends a child that hangs (writing into a FIFO nobody reads, say), so that
// the test fails instead of waiting forever.
void Deadline() {
  alarm(60);
}

// Runs in the child before dravlen starts. dravlen's standard output becomes
// a pipe, or with terminal a pseudo-terminal in raw mode (which passes the
// bytes unchanged); this process copies what arrives into the standard
// output file and then ends as dravlen ended. before_reading, when given,
// runs with dravlen's process id and the writing end before the first byte
// is read.
void ThroughCopier(bool terminal, const std::function<void(pid_t, int)>& before_reading = {}) {
  int read_end = -1, write_end = -1;
  if (terminal) {
    termios raw{};
    if (openpty(&read_end, &write_end, nullptr, nullptr, nullptr) != 0) _exit(126);
    tcgetattr(write_end, &raw);
    cfmakeraw(&raw);
    tcsetattr(write_end, TCSANOW, &raw);
  } else {
    int ends[2];
    if (pipe(ends) != 0) _exit(126);
    read_end = ends[0];
    write_end = ends[1];
    fcntl(write_end, F_SETPIPE_SZ, 64 * 1024);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(read_end);
    dup2(write_end, 1);
    close(write_end);
    return;
  }
  if (before_reading) before_reading(pid, write_end);
  close(write_end);
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = read(read_end, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or EIO once the terminal's last user is gone
    if (write(1, buffer, static_cast<size_t>(n)) != n) _exit(126);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

class OutputTest : public clitest::StagedRun {
 protected:
  void SetUp() override {
    StagedRun::SetUp();
    fs::copy_file(std::string(FAKE_PLUGIN_DIR) + "/probe.so", host_ + "/plugins/probe.so");
    fs::copy_file(DRAVLEN_STAGE_DIR "/plugins/dravlen.so", host_ + "/plugins/dravlen.so");
    support::WriteFile(host_ + "/plugins/dravlen.xml", kEndlessRules);
  }

  // The probe writes "AB" at 8049011 (over EB 00), as the run's work.
  Outcome Patch(std::vector<std::string> extra = {}, const std::function<void()>& in_child = {}) {
    std::vector<std::string> args = {binary_,    "--plugin", "Probe",
                                     "--answer", "Patch",    "--answer",
                                     "Note=AB",  "--answer", "Start address=8049011"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, in_child);
  }

  bool RunKept() {
    return Run({"patches", binary_}).out.find("EB 00 -> 41 42") != std::string::npos;
  }

  // Every way the command writes a file of the user's choosing, aimed at path.
  std::vector<std::vector<std::string>> EveryOutput(const std::string& path) {
    return {{"save-image", binary_, path},
            {binary_, "--plugin", "Probe", "--cancel-form", "--save-image", path},
            {"listing", binary_, "-o", path},
            {"graph", binary_, "-o", path},
            {"graph", binary_, "-o", path + ".svg"},
            {"export-dif", binary_, "-o", path}};
  }

  // The rebuild's File name answered with path.
  Outcome Rebuild(const std::string& path, const std::function<void()>& in_child = {}) {
    return Run({binary_, "--plugin", "Dravlen", "--answer", "Rebuild code", "--answer",
                "File name=" + path},
               in_child);
  }

  std::set<std::string> WorkFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(OutputTest, NothingButARegularFileIsEverAnOutput) {
  std::vector<std::string> nodes = {"fifo", "folder"};
  ASSERT_EQ(mkfifo(dir_.Path("work/fifo").c_str(), 0644), 0);
  fs::create_directory(dir_.Path("work/folder"));
  if (support::MakeFullDevice(dir_.Path("work/device"))) {
    nodes.push_back("device");
  } else {
    std::cerr << "note: device nodes cannot be made here; a FIFO and a folder stand in\n";
  }
  for (const std::string& node : nodes) {
    const std::string path = dir_.Path("work/" + node);
    fs::create_symlink(node, path + ".svg");  // where graph -o draws its picture
    const mode_t mode = ModeOf(path);
    for (const std::vector<std::string>& command : EveryOutput(path)) {
      const Outcome outcome = Run(command, Deadline);
      std::string shown = fmt::format("{}", fmt::join(command, " "));
      EXPECT_EQ(outcome.code(), 4) << shown << "\n" << outcome.err;
      EXPECT_NE(outcome.err.find("not a regular file"), std::string::npos) << shown << "\n"
                                                                           << outcome.err;
      EXPECT_EQ(outcome.out.find("Wrote"), std::string::npos) << shown;
    }
    const Outcome rebuilt = Rebuild(path, Deadline);
    EXPECT_EQ(rebuilt.code(), 1) << node << "\n" << rebuilt.err;
    EXPECT_NE(rebuilt.err.find("--answer \"File name=" + path + "\": cannot write"),
              std::string::npos)
        << rebuilt.err;
    EXPECT_EQ(ModeOf(path), mode) << node << " is still what it was";
    EXPECT_TRUE(S_ISLNK(ModeOf(path + ".svg"))) << node;
  }
  EXPECT_FALSE(fs::exists(binary_ + ".dravdb")) << "no run was kept: none was made";
}

TEST_F(OutputTest, AReadOnlyFileOfSomebodyElseIsRefused) {
  // The work folder is open to everybody, so a rename through it could
  // replace the file. As root the command runs as nobody, to whom a
  // read-only file of root's is just as closed.
  chmod(dir_.Path().c_str(), 0755);
  chmod(work_.c_str(), 0777);
  chmod(binary_.c_str(), 0644);
  const std::string theirs = dir_.Path("work/theirs");
  support::WriteFile(theirs, "not yours");
  chmod(theirs.c_str(), 0444);
  auto as_user = [] {
    if (!support::DropRoot()) _exit(126);
  };
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"save-image", binary_, theirs},
        {"listing", binary_, "-o", theirs},
        {"export-dif", binary_, "-o", theirs}}) {
    const Outcome outcome = Run(command, as_user);
    EXPECT_EQ(outcome.code(), 4) << command[0] << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find("cannot write " + theirs + ": Permission denied"), std::string::npos)
        << outcome.err;
  }
  const Outcome rebuilt = Rebuild(theirs, as_user);
  EXPECT_EQ(rebuilt.code(), 1) << rebuilt.err;
  EXPECT_NE(rebuilt.err.find("Permission denied"), std::string::npos) << rebuilt.err;
  EXPECT_EQ(support::ReadFile(theirs), "not yours");
  EXPECT_EQ(ModeOf(theirs) & 07777, 0444u);
}

TEST_F(OutputTest, TheRebuildNeverWritesIntoTheInputOrItsDatabase) {
  ASSERT_EQ(Patch().code(), 0);
  const std::string db = binary_ + ".dravdb";
  const std::string binary = support::ReadFile(binary_), database = support::ReadFile(db);
  fs::create_symlink(binary_, dir_.Path("work/link-to-input"));
  fs::create_hard_link(db, dir_.Path("work/other-name.dravdb"));
  for (const std::string& name :
       {binary_, std::string("sample.elf"), std::string("link-to-input"), db,
        std::string("other-name.dravdb"), std::string("notes.dravdb")}) {
    const Outcome outcome = Rebuild(name);
    EXPECT_EQ(outcome.code(), 1) << name << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find("choose another file"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out.find("succeeded"), std::string::npos) << name << ": nothing ran";
  }
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(binary_), binary), "");
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(db), database), "");
}

TEST_F(OutputTest, AFailedWriteExitsWith4AndLeavesNoFileBehind) {
  // Enough patched bytes for a .dif longer than the limit below.
  ASSERT_EQ(Patch({"--answer", "Note=" + std::string(64, 'N')}).code(), 0);
  const std::set<std::string> before = WorkFiles();
  // Files: a size limit makes every write past 400 bytes fail, as a full
  // disk would (standard error stays below it).
  auto small_disk = [] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {400, 400};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  const std::string out = dir_.Path("work/out");
  for (const std::vector<std::string>& command : EveryOutput(out)) {
    const Outcome outcome = Run(command, small_disk);
    EXPECT_EQ(outcome.code(), 4) << command[0] << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find("File too large"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out.find("Wrote"), std::string::npos) << command[0];
    EXPECT_EQ(WorkFiles(), before) << command[0] << " left a file";
  }

  // Standard output: a node of the full device, else the system's own.
  const std::string full =
      support::MakeFullDevice(dir_.Path("full")) ? dir_.Path("full") : "/dev/full";
  auto full_output = [&full] {
    const int fd = open(full.c_str(), O_WRONLY);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
  };
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"listing", binary_},
        {"patches", binary_},
        {"graph", binary_},
        {"export-dif", binary_, "-o", dir_.Path("work/out.dif")}}) {
    const Outcome outcome = Run(command, full_output);
    EXPECT_EQ(outcome.code(), 4) << command[0] << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find("cannot write standard output"), std::string::npos) << outcome.err;
  }
}

TEST_F(OutputTest, AReaderThatStopsEarlyCostsNoWork) {
  // As dravlen ... | head -1 once head has gone: every write to standard
  // output fails, and the run goes on to be saved.
  auto closed_pipe = [] {
    int ends[2];
    if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], 1) < 0) _exit(126);
  };
  const Outcome patched = Patch({}, closed_pipe);
  EXPECT_EQ(patched.signal(), 0) << "not ended by SIGPIPE";
  EXPECT_EQ(patched.code(), 4) << patched.err;
  EXPECT_NE(patched.err.find("cannot write standard output"), std::string::npos) << patched.err;
  EXPECT_TRUE(RunKept());

  const Outcome listed = Run({"listing", binary_}, closed_pipe);
  EXPECT_EQ(listed.code(), 4) << listed.err;
  EXPECT_NE(listed.err.find("Broken pipe"), std::string::npos) << listed.err;
}

TEST_F(OutputTest, ARunThatWouldNotEndStopsAtItsTimeLimitOrOnSigterm) {
  const std::vector<std::string> endless = {binary_,    "--plugin",           "Dravlen",
                                            "--answer", "At current address", "--no-save"};
  std::vector<std::string> limited = endless;
  limited.insert(limited.end(), {"--time-limit", "0.2"});
  const Outcome timed = Run(limited, Deadline);
  EXPECT_EQ(timed.signal(), 0) << "ended by the time limit, not the deadline";
  EXPECT_NE(timed.out.find("Parsing configuration file\n"), std::string::npos) << timed.out;

  // SIGTERM once the module has begun (its first lines are out) and a
  // moment more, so that its wait box is up.
  const std::string out = scratch_.Path("stdout");
  auto terminate_later = [out] {
    Deadline();
    if (fork() == 0) {
      while (support::ReadFile(out).find("Parsing configuration file\n") == std::string::npos) {
        usleep(10 * 1000);
      }
      usleep(300 * 1000);
      kill(getppid(), SIGTERM);
      _exit(0);
    }
  };
  const Outcome terminated = Run(endless, terminate_later);
  EXPECT_EQ(terminated.signal(), 0) << "Cancel pressed, not ended by SIGTERM";
  EXPECT_NE(terminated.out.find("Parsing configuration file\n"), std::string::npos)
      << terminated.out;

  EXPECT_EQ(Run({binary_, "--time-limit", "0"}).code(), 1);
  EXPECT_EQ(Run({binary_, "--time-limit", "soon"}).code(), 1);
}

// A range run that says a line for every one of 8,192 addresses, over
// three times the window's block: the same bytes reach a pipe, where they
// are gathered, as a terminal, where each line is written at once.
TEST_F(OutputTest, TheOutputWindowIsTheSameTextThroughAPipeAsOnATerminal) {
  std::string raw;
  for (int i = 0; i < 8192; ++i) raw.push_back(static_cast<char>(i * 7));
  support::WriteFile(dir_.Path("work/raw.bin"), raw);
  support::WriteFile(host_ + "/plugins/dravlen.xml",
                     "<rules><pattern name=\"any\"><search>--</search><replace></replace>"
                     "</pattern></rules>\n");
  const std::vector<std::string> run = {"raw.bin",  "--base",   "0",        "--plugin",
                                        "Dravlen",  "--select", "0:2000",   "--answer",
                                        "At range", "--batch",  "--no-save"};
  const Outcome piped = Run(run, [] { ThroughCopier(false); });
  const Outcome shown = Run(run, [] { ThroughCopier(true); });
  ASSERT_EQ(piped.code(), 0) << piped.err;
  ASSERT_EQ(shown.code(), 0) << shown.err;
  EXPECT_GT(piped.out.size(), 3 * cli::kWindowBlockSize);
  EXPECT_EQ(clitest::FirstDifference(piped.out, shown.out), "");
  EXPECT_EQ(
      piped.out.rfind("Cleaning code\nParsing configuration file\nPattern any found at 0\n", 0), 0u)
      << piped.out.substr(0, 200);
  EXPECT_NE(piped.out.find("Pattern any found at 1FFF\n"), std::string::npos);

  // Ctrl-C twice while the window's text waits for a reader: the first
  // press cancels, the second ends the program in the middle of a write of
  // the window. That write is finished and the rest flushed before the
  // program ends: whole lines, each once, in order.
  auto interrupt_blocked_writer = [](pid_t pid, int write_end) {
    Deadline();
    // The pipe full, and a moment for the next block to fill and its write
    // to wait.
    for (pollfd room = {write_end, POLLOUT, 0}; poll(&room, 1, 0) != 0; room.revents = 0) {
      usleep(10 * 1000);
    }
    usleep(200 * 1000);
    kill(pid, SIGINT);
    usleep(100 * 1000);
    kill(pid, SIGINT);
    usleep(100 * 1000);
  };
  const Outcome ended =
      Run(run, [&interrupt_blocked_writer] { ThroughCopier(false, interrupt_blocked_writer); });
  EXPECT_EQ(ended.signal(), SIGINT) << ended.err;
  EXPECT_GT(ended.out.size(), 64u * 1024) << "more than the pipe held when the signals came";
  EXPECT_EQ(piped.out.rfind(ended.out, 0), 0u) << "not a prefix of the whole text";
  EXPECT_EQ(ended.out.back(), '\n');
}

}  // namespace
