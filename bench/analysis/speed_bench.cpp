// The load and initial analysis of a binary side by side with `objdump -d`
// of the same file, in one run: for each binary and round, both are timed
// one after the other (the order swapped every round, so neither always runs
// on a warm or a cold cache), and the medians over the rounds are compared.
//
//   analysis_speed_bench [--rounds N] [FILE...]
//
// Without files it measures busybox-static, the dynamic busybox and one nsis
// stub from the folder of fetched binaries (`make binaries`). The ratio is
// analysis / objdump: below 1 the analysis is the faster. Processor time
// (user + system) is the fairer figure on a machine busy with other work;
// wall time is printed beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "input/open_binary.h"

extern char** environ;

namespace {

constexpr int kDefaultRounds = 5;
// Rounds beyond this add nothing but waiting.
constexpr int kMaxRounds = 1000;

struct Timing {
  double cpu = 0;   // seconds of user and system time
  double wall = 0;  // seconds
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double CpuSeconds(const rusage& usage) {
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return CpuSeconds(usage);
}

// Loads path into a new database with its initial analysis. The database is
// emptied again outside the timing, so that no round pays for freeing the
// one before.
bool TimeAnalysis(const std::string& path, Timing* timing, std::string* error) {
  const double c0 = ThreadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  wb::OpenedBinary opened = wb::OpenBinary(path, std::nullopt, false);
  const auto t1 = std::chrono::steady_clock::now();
  timing->cpu = ThreadCpuSeconds() - c0;
  timing->wall = std::chrono::duration<double>(t1 - t0).count();
  if (!opened.ok) *error = opened.error;
  opened = {};
  dravhost::NewDatabase();
  return error->empty();
}

// Runs objdump -d path with its output thrown away; the child's own resource
// use is its processor time. No shell: the path is one argument, whatever it holds.
bool TimeObjdump(const std::string& path, Timing* timing, std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = DRAVLEN_OBJDUMP;
  std::string option = "-d";
  std::string file = path;
  char* argv[] = {program.data(), option.data(), file.data(), nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = "cannot run " + program + ": " + std::strerror(rc);
    return false;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    *error = "cannot wait for " + program + ": " + std::strerror(errno);
    return false;
  }
  const auto t1 = std::chrono::steady_clock::now();
  timing->cpu = CpuSeconds(usage);
  timing->wall = std::chrono::duration<double>(t1 - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = program + " -d " + path + " failed";
    return false;
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
  std::vector<double> cpu, wall;
  void Add(const Timing& t) {
    cpu.push_back(t.cpu);
    wall.push_back(t.wall);
  }
};

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--rounds N] [FILE...]\n", program);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = kDefaultRounds;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [--rounds N] [FILE...]\n"
          "Times the load and initial analysis of each FILE beside objdump -d of it,\n"
          "N interleaved rounds (default %d), and prints the medians and their ratio.\n"
          "Without FILE: busybox-static, busybox and nsis/zlib-x86-ansi from\n%s.\n",
          argv[0], kDefaultRounds, DRAVLEN_BINARIES_DIR);
      return 0;
    }
    if (arg == "--rounds") {
      if (++i == argc) return Usage(argv[0]);
      char* end = nullptr;
      const long n = std::strtol(argv[i], &end, 10);
      if (*end != '\0' || n < 1 || n > kMaxRounds) {
        std::fprintf(stderr, "--rounds takes a number from 1 to %d\n", kMaxRounds);
        return 1;
      }
      rounds = static_cast<int>(n);
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(argv[0]);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    const std::filesystem::path dir = DRAVLEN_BINARIES_DIR;
    for (const char* name : {"busybox-static", "busybox", "nsis/zlib-x86-ansi"}) {
      files.push_back((dir / name).string());
    }
  }
  for (const std::string& file : files) {
    if (!std::filesystem::is_regular_file(file)) {
      std::fprintf(stderr, "%s: no such file (make binaries fetches the real binaries)\n",
                   file.c_str());
      return 2;
    }
  }

  std::vector<Series> analysis(files.size()), objdump(files.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t f = 0; f < files.size(); ++f) {
      std::string error;
      Timing a, o;
      const bool analysis_first = round % 2 == 0;
      bool ok = analysis_first
                    ? TimeAnalysis(files[f], &a, &error) && TimeObjdump(files[f], &o, &error)
                    : TimeObjdump(files[f], &o, &error) && TimeAnalysis(files[f], &a, &error);
      if (!ok) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
      }
      analysis[f].Add(a);
      objdump[f].Add(o);
    }
  }

  std::printf("medians of %d rounds; ratio = analysis / objdump -d\n", rounds);
  std::printf("%-22s %18s %18s  %s\n", "binary", "analysis cpu/wall", "objdump cpu/wall",
              "ratio cpu/wall");
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string name = std::filesystem::path(files[f]).filename().string();
    const double acpu = Median(analysis[f].cpu), awall = Median(analysis[f].wall);
    const double ocpu = Median(objdump[f].cpu), owall = Median(objdump[f].wall);
    std::printf("%-22s %7.3f/%7.3fs  %7.3f/%7.3fs  %5.2f/%5.2f\n", name.c_str(), acpu, awall, ocpu,
                owall, ocpu > 0 ? acpu / ocpu : 0.0, owall > 0 ? awall / owall : 0.0);
  }
  return 0;
}
