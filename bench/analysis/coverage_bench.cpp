// Prints, per binary, how much of objdump's sweep the initial analysis finds
// (coverage), how many instruction heads fall inside objdump's instructions
// (misalignment), and the time of the load with its analysis beside the time
// of objdump -d on the same file.
//
//   analysis_coverage FILE...
//
// How objdump's own mistakes are set aside is told in tests/analysis/coverage.h.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

#include "coverage.h"
#include "dravhost/database.h"
#include "input/open_binary.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// User and system time of this process or of its waited-for children. The
// machine may be busy with other work: processor time is the fairer figure
// for two programs run side by side, wall time is printed beside it.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 1;
  }
  std::printf("%-26s %7s %8s %6s %5s %6s %5s %4s %6s %17s %17s\n", "binary", "swept", "coverage",
              "missed", "misal", "align", "data", "bad", "funcs", "analysis cpu/wall",
              "objdump cpu/wall");
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    double c0 = CpuSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    wb::OpenedBinary opened = wb::OpenBinary(path, std::nullopt, false);
    auto t1 = std::chrono::steady_clock::now();
    double analysis_cpu = CpuSeconds(RUSAGE_SELF) - c0;
    if (!opened.ok) {
      std::fprintf(stderr, "%s\n", opened.error.c_str());
      ++failures;
      continue;
    }
    std::string command = "objdump -d '" + path + "' >/dev/null 2>&1";
    double c2 = CpuSeconds(RUSAGE_CHILDREN);
    auto t2 = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    auto t3 = std::chrono::steady_clock::now();
    double objdump_cpu = CpuSeconds(RUSAGE_CHILDREN) - c2;
    std::string error;
    auto sweep = analysis_measure::SweepWithObjdump(path, &error);
    if (rc != 0 || sweep.empty()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(),
                   error.empty() ? "objdump failed" : error.c_str());
      ++failures;
      continue;
    }
    const char* examples = std::getenv("COVERAGE_EXAMPLES");
    analysis_measure::Figures f =
        analysis_measure::Compare(sweep, examples ? std::strtoul(examples, nullptr, 10) : 0);
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("%-26s %7zu %7.3f%% %6zu %5zu %6zu %5zu %4zu %6zu %8.3f/%7.3fs %8.3f/%7.3fs\n",
                name.c_str(), f.swept, f.Coverage(), f.counted - f.covered, f.misaligned,
                f.in_alignment, f.in_data, f.bad, dravhost::Functions().size(), analysis_cpu,
                Seconds(t1 - t0), objdump_cpu, Seconds(t3 - t2));
    {
      for (ea_t ea : f.missed_examples) std::printf("  missed %X\n", ea);
      for (ea_t ea : f.misaligned_examples) std::printf("  misaligned %X\n", ea);
    }
  }
  return failures == 0 ? 0 : 1;
}
