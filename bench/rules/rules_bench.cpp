// Loading a large rule file and looking every name up.
//
// The file holds 10,000 patterns and 1,000 groups of three search texts each,
// written over several lines with comments, as people write them. Figures:
//   BM_LoadRules   - TinyXML load of the file plus LoadRules; "per_pattern" is
//                    the time per pattern loaded (the groups included).
//   BM_ParseOnly   - the TinyXML part alone, to tell the two apart.
//   BM_FindAll     - FindPattern for every pattern and FindGroup for every
//                    group; "per_lookup" is the time per name.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rules/loader.h"
#include "rules/rule_base.h"

using dravlen::FindGroup;
using dravlen::FindPattern;
using dravlen::FreeRules;
using dravlen::GroupTable;
using dravlen::LoadRuleDocument;
using dravlen::LoadRules;
using dravlen::PatternTable;

namespace {

constexpr int kPatterns = 10000;
constexpr int kGroups = 1000;

std::string PatternName(int i) {
  return "pattern-" + std::to_string(i);
}
std::string GroupName(int i) {
  return "group-" + std::to_string(i);
}

// The rule file, written once into a temporary folder and removed at exit.
class RuleFile {
 public:
  RuleFile() {
    std::string dir = (std::filesystem::temp_directory_path() / "dravlen-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    path_ = dir + "/dravlen.xml";
    std::ofstream out(path_, std::ios::binary);
    out << "<?xml version=\"1.0\"?>\n<rules>\n";
    for (int i = 0; i < kGroups; ++i) {
      out << "  <group name=\"" << GroupName(i) << "\"" << (i % 10 == 0 ? " default=\"on\"" : "")
          << ">\n    <search>90</search>\n    <search>87 DB</search>\n"
          << "    <search>8D 40 00</search>\n  </group>\n";
    }
    for (int i = 0; i < kPatterns; ++i) {
      out << "  <pattern name=\"" << PatternName(i) << "\""
          << (i % 100 == 0 ? " default=\"on\"" : "") << ">\n"
          << "    <!-- jz/jnz pair " << i << " -->\n"
          << "    <search>74 [t:1]\n            75 (t-2:1)</search>\n"
          << "    <replace>EB [t:1] 90 90</replace>\n  </pattern>\n";
    }
    out << "</rules>\n";
  }
  ~RuleFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string dir_;
  std::string path_;
};

const RuleFile& File() {
  static RuleFile file;
  return file;
}

void BM_LoadRules(benchmark::State& state) {
  const char* path = File().path();
  for (auto _ : state) {
    if (!LoadRuleDocument(path) || !LoadRules()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(PatternTable.size());
  }
  if (PatternTable.size() != kPatterns || GroupTable.size() != kGroups)
    state.SkipWithError("wrong rule base");
  state.counters["per_pattern"] = benchmark::Counter(
      kPatterns, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  FreeRules();
}
BENCHMARK(BM_LoadRules)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  const char* path = File().path();
  for (auto _ : state) {
    if (!LoadRuleDocument(path)) state.SkipWithError("load failed");
  }
  state.counters["per_pattern"] = benchmark::Counter(
      kPatterns, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_FindAll(benchmark::State& state) {
  if (!LoadRuleDocument(File().path()) || !LoadRules()) {
    state.SkipWithError("load failed");
    return;
  }
  std::vector<std::string> patterns, groups;
  for (int i = 0; i < kPatterns; ++i) patterns.push_back(PatternName(i));
  for (int i = 0; i < kGroups; ++i) groups.push_back(GroupName(i));
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& name : patterns) found += FindPattern(name) != nullptr;
    for (const std::string& name : groups) found += FindGroup(name) != nullptr;
    if (found != kPatterns + kGroups) state.SkipWithError("name not found");
    benchmark::DoNotOptimize(found);
  }
  state.counters["per_lookup"] =
      benchmark::Counter(kPatterns + kGroups, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
  FreeRules();
}
BENCHMARK(BM_FindAll)->Unit(benchmark::kMicrosecond);

}  // namespace
