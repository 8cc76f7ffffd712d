// The initial analysis against objdump's sweep on real compiler output: the
// fetched Debian binaries and our own program compiled four ways, with and
// without symbols. The figures are facts about the database, not timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "coverage.h"
#include "dravhost/database.h"
#include "input/open_binary.h"

namespace {

std::vector<std::string> Binaries() {
  const std::string dir = DRAVLEN_BINARIES_DIR;
  std::vector<std::string> out = {dir + "/busybox-static", dir + "/busybox"};
  std::vector<std::string> nsis;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/nsis", ec)) {
    nsis.push_back(entry.path().string());
  }
  std::sort(nsis.begin(), nsis.end());
  // Without the folder, one name that is missing makes the test fail.
  if (nsis.empty()) nsis.push_back(dir + "/nsis/zlib-x86-ansi");
  out.insert(out.end(), nsis.begin(), nsis.end());
  const std::string programs = ANALYSIS_PROGRAMS_DIR;
  for (const char* name :
       {"calc-gcc-O0", "calc-gcc-O2", "calc-mingw-O0.exe", "calc-mingw-O2.exe"}) {
    std::string path = programs + "/" + name;
    out.push_back(path);
    size_t dot = path.rfind(".exe");
    out.push_back(dot == std::string::npos ? path + "-stripped"
                                           : path.substr(0, dot) + "-stripped.exe");
  }
  return out;
}

std::string Hex(const std::vector<ea_t>& addresses) {
  std::string out;
  char buf[12];
  for (ea_t ea : addresses) {
    std::snprintf(buf, sizeof buf, " %X", ea);
    out += buf;
  }
  return out;
}

class RealBinary : public ::testing::TestWithParam<std::string> {};

TEST_P(RealBinary, AnalysisFindsObjdumpsCodeAndNoHeadInsideAnInstruction) {
  const std::string& path = GetParam();
  ASSERT_TRUE(std::filesystem::exists(path))
      << path << " is missing: run scripts/fetch-binaries (make binaries)";
  wb::OpenedBinary opened = wb::OpenBinary(path, std::nullopt, false);
  ASSERT_TRUE(opened.ok) << opened.error;
  std::string error;
  auto sweep = analysis_measure::SweepWithObjdump(path, &error);
  ASSERT_FALSE(sweep.empty()) << error;

  analysis_measure::Figures f = analysis_measure::Compare(sweep);
  EXPECT_GE(f.Coverage(), 99.0) << f.counted - f.covered << " of " << f.counted
                                << " objdump instructions missed, first at"
                                << Hex(f.missed_examples);
  EXPECT_EQ(f.misaligned, 0u) << "heads inside objdump's instructions:"
                              << Hex(f.misaligned_examples);
  // What the measure sets aside as objdump's own errors stays a small part.
  EXPECT_GT(f.counted, f.swept * 9 / 10)
      << f.in_alignment << " in padding, " << f.in_data << " in data, " << f.bad << " bad";
  EXPECT_FALSE(dravhost::Functions().empty());
  dravhost::CloseDatabase();
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string path = info.param;
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Binaries, RealBinary, ::testing::ValuesIn(Binaries()), TestName);

}  // namespace
