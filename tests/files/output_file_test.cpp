// Output files: written whole or not at all, only ever regular files, never
// one the user may not write.
#include "files/output_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using wb::files::AppendProblem;
using wb::files::OutputProblem;
using wb::files::WriteOutputFile;

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// Runs check in a child process and returns whether it said yes; the child
// may change what the whole process may do (limits, user).
bool InChild(const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OutputFile, WritesWholeFilesAndKeepsWhatItReplaces) {
  support::TempDir dir;
  const mode_t mask = umask(022);
  std::string error;
  ASSERT_TRUE(WriteOutputFile(dir.Path("new"), "fresh", &error)) << error;
  EXPECT_EQ(support::ReadFile(dir.Path("new")), "fresh");
  EXPECT_EQ(ModeOf(dir.Path("new")) & 0777, 0644u);

  // Replacing keeps the old file's permissions unless told otherwise.
  support::WriteFile(dir.Path("private"), "old text, longer than the new");
  chmod(dir.Path("private").c_str(), 0600);
  ASSERT_TRUE(WriteOutputFile(dir.Path("private"), "new", &error)) << error;
  EXPECT_EQ(support::ReadFile(dir.Path("private")), "new");
  EXPECT_EQ(ModeOf(dir.Path("private")) & 0777, 0600u);
  ASSERT_TRUE(WriteOutputFile(dir.Path("program"), "run me", &error, 0755)) << error;
  EXPECT_EQ(ModeOf(dir.Path("program")) & 0777, 0755u);

  // A link leads to the file that is written; the link stays a link.
  fs::create_symlink("private", dir.Path("link"));
  ASSERT_TRUE(WriteOutputFile(dir.Path("link"), "through the link", &error)) << error;
  EXPECT_TRUE(S_ISLNK(ModeOf(dir.Path("link"))));
  EXPECT_EQ(support::ReadFile(dir.Path("private")), "through the link");
  umask(mask);

  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"new", "private", "program", "link"}))
      << "no temporary file is left";
}

TEST(OutputFile, OnlyRegularFilesAreOutputs) {
  support::TempDir dir;
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  fs::create_directory(dir.Path("folder"));
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir.Path("socket");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("fifo", dir.Path("link-to-fifo"));
  fs::create_symlink("nothing", dir.Path("dangling"));

  struct Case {
    std::string name;
    std::string why;
  } cases[] = {
      {"fifo", "it is a FIFO, not a regular file"},
      {"folder", "it is a folder, not a regular file"},
      {"socket", "it is a socket, not a regular file"},
      {"link-to-fifo", "it is a FIFO, not a regular file"},
      {"dangling", "it is a link to a file that does not exist"},
      {"no-folder/file", "there is no folder"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (support::MakeFullDevice(dir.Path("full"))) {
    all.push_back({"full", "it is a character device, not a regular file"});
  } else {
    std::cerr << "note: device nodes cannot be made here; FIFOs, folders and sockets stand in\n";
  }
  for (const Case& c : all) {
    const std::string path = dir.Path(c.name);
    const mode_t before = fs::exists(fs::symlink_status(path)) ? ModeOf(path) : 0;
    EXPECT_NE(OutputProblem(path).find(c.why), std::string::npos) << c.name;
    EXPECT_NE(AppendProblem(path).find(c.why), std::string::npos) << c.name;
    std::string error;
    EXPECT_FALSE(WriteOutputFile(path, "text", &error)) << c.name;
    EXPECT_EQ(error, OutputProblem(path)) << c.name;
    if (before != 0) {
      EXPECT_EQ(ModeOf(path), before) << c.name << " is what it was";
    }
  }
  close(sock);
  EXPECT_EQ(Names(dir.Path()).size(), all.size() - 1) << "no temporary file is left";
}

TEST(OutputFile, AFileTheUserMayNotWriteIsRefused) {
  // A read-only file in a folder everybody may write: the rename would go
  // through the folder and replace it. As root, the child becomes nobody, to
  // whom a read-only file of root's is just as closed.
  support::TempDir dir;
  const std::string folder = dir.Path("shared");
  fs::create_directory(folder);
  chmod(dir.Path().c_str(), 0755);
  chmod(folder.c_str(), 0777);
  const std::string path = folder + "/theirs";
  support::WriteFile(path, "not yours");
  chmod(path.c_str(), 0444);
  EXPECT_TRUE(InChild([&] {
    if (!support::DropRoot()) return false;
    std::string error;
    return OutputProblem(path).find("Permission denied") != std::string::npos &&
           AppendProblem(path).find("Permission denied") != std::string::npos &&
           !WriteOutputFile(path, "mine now", &error) &&
           error.find("Permission denied") != std::string::npos;
  }));
  EXPECT_EQ(support::ReadFile(path), "not yours");
  EXPECT_EQ(ModeOf(path) & 0777, 0444u);
  EXPECT_EQ(Names(folder), (std::set<std::string>{"theirs"}));
}

TEST(OutputFile, AFailedWriteLeavesNoFileOfOurs) {
  // A file size limit makes the write fail part way, as a full disk would.
  support::TempDir dir;
  support::WriteFile(dir.Path("old"), "the old contents");
  const std::string big(1 << 16, 'x');
  for (const std::string name : {"old", "new"}) {
    EXPECT_TRUE(InChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
      std::string error;
      return !WriteOutputFile(dir.Path(name), big, &error) &&
             error == "cannot write " + dir.Path(name) + ": File too large";
    })) << name;
  }
  EXPECT_EQ(support::ReadFile(dir.Path("old")), "the old contents");
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"old"}));
}

}  // namespace
