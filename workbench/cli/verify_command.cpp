/*
 * Checks patches by emulation, either for the run that just finished (VerifyRun) or over the whole
 * database (VerifyDatabase). Both build wb::verify::Options whose wanted predicate picks the
 * patches to check, run VerifyPatches over PatchesOf(project), and put Heading before the
 * formatted report. They return kExitDiverged when any patch diverged. VerifyRun writes to
 * standard error and can revert diverging patches, while VerifyDatabase writes to standard output
 * and only reports.
 */
#include "verify_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "addresses.h"
#include "exit_codes.h"
#include "store/patches.h"
#include "verify/attribution.h"
#include "verify/report.h"

namespace cli {
namespace {

// Whether the run changed a byte of the patch.
bool Touches(const wb::store::RunRecord& run, const wb::verify::Patch& patch) {
  // lower_bound needs run.changed sorted ascending, and it finds the first changed address at or
  // after the patch start. For example, with changed {0x10, 0x20} and a patch from 0x18 to an end
  // of 0x1C, it lands on 0x20, which is not below 0x1C, so the result is false.
  auto it = std::lower_bound(run.changed.begin(), run.changed.end(), patch.start);
  return it != run.changed.end() && *it < patch.end();
}

// The plural is "es" for every count but one, so zero reads "0 patches".
std::string Heading(const wb::verify::Options& options, size_t patches) {
  return fmt::format("Verification: {} patch{}, {} random states each (seed {})\n", patches,
                     patches == 1 ? "" : "es", options.states, options.seed);
}

}  // namespace

std::string CheckVerifyMode(const std::string& mode) {
  // An empty result means the mode is accepted.
  if (mode.empty() || mode == "check" || mode == "revert") return "";
  return fmt::format("--verify={}: expected --verify or --verify=revert", mode);
}

int VerifyRun(const wb::store::Project& project, int64_t run_id, const std::string& mode,
              const VerifyTable& table) {
  // An empty mode means --verify was not given, so nothing is checked and the run succeeds.
  if (mode.empty()) return kExitOk;
  auto run = std::find_if(project.runs.begin(), project.runs.end(),
                          [run_id](const wb::store::RunRecord& r) { return r.id == run_id; });
  // An unknown run id is not reported: the run counts as verified.
  if (run == project.runs.end()) return kExitOk;
  const std::vector<wb::verify::Patch> patches = wb::verify::PatchesOf(project);
  wb::verify::Options options;
  options.program = project.format != "raw";
  // The iterator is captured by reference, which holds only because VerifyPatches uses the
  // predicate within this call.
  options.wanted = [&run](const wb::verify::Patch& p) { return Touches(*run, p); };
  const std::vector<wb::verify::PatchResult> results = wb::verify::VerifyPatches(patches, options);
  const std::string report =
      Heading(options, results.size()) +
      (table ? table(results)
             : wb::verify::FormatReport(results, wb::verify::Summarise(results, run->hits)));
  std::fputs(report.c_str(), stderr);
  // Without a diverged patch, revert has nothing to do.
  if (!wb::verify::AnyDiverged(results)) return kExitOk;
  if (mode == "revert") {
    size_t count = 0, bytes = 0;
    for (const wb::verify::PatchResult& r : results) {
      if (r.verdict != wb::verify::Verdict::Diverged) continue;
      ++count;
      // bytes sums what RevertRange returns over each diverging patch's range.
      bytes += wb::store::RevertRange(r.patch.start, r.patch.end());
    }
    std::fprintf(stderr,
                 "Reverted %zu diverging patch%s (%zu byte%s): the original bytes are back.\n",
                 count, count == 1 ? "" : "es", bytes, bytes == 1 ? "" : "s");
  }
  // The status stays kExitDiverged even after the bytes were reverted.
  return kExitDiverged;
}

int VerifyDatabase(const Workspace& workspace, const VerifyArgs& args) {
  const wb::store::Project& project = workspace.project;
  std::vector<wb::store::RunRecord> runs;
  wb::verify::Options options;
  options.program = project.format != "raw";
  // A states value of 0 or less keeps the default from Options.
  if (args.states > 0) options.states = args.states;
  options.seed = args.seed;
  // With --run, any range is ignored both for patches and for hits.
  const std::optional<AddressRange> range = args.run != 0 ? std::nullopt : args.range;
  if (args.run != 0) {
    auto run = std::find_if(project.runs.begin(), project.runs.end(),
                            [&args](const wb::store::RunRecord& r) { return r.id == args.run; });
    if (run == project.runs.end()) {
      // The message gives the valid ids as 1 up to the id of the last run.
      std::fprintf(
          stderr, "dravlen: --run %lld: the database has %s\n", static_cast<long long>(args.run),
          project.runs.empty() ? "no runs"
                               : fmt::format("runs 1 to {}", project.runs.back().id).c_str());
      return kExitUsage;
    }
    runs.push_back(*run);
    // The iterator is copied into the predicate, and it points into project.runs, which outlives
    // the call.
    options.wanted = [run](const wb::verify::Patch& p) { return Touches(*run, p); };
  } else {
    runs = project.runs;
    if (range) {
      options.wanted = [range](const wb::verify::Patch& p) {
        // A patch is picked by its start alone, so one that starts before the range is left out
        // even if it reaches into it.
        return p.start >= range->start && p.start < range->end;
      };
    }
  }
  wb::store::HitList hits;
  for (const wb::store::RunRecord& r : runs) {
    for (const wb::store::HitList::Hit hit : r.hits) {
      // Hits are filtered by the same range, so the summary counts only hits at the addresses
      // checked.
      if (!range || (hit.address >= range->start && hit.address < range->end)) {
        hits.Add(hit.pattern, hit.address, hit.written);
      }
    }
  }
  const std::vector<wb::verify::PatchResult> results =
      wb::verify::VerifyPatches(wb::verify::PatchesOf(project), options);
  const std::string report =
      Heading(options, results.size()) +
      wb::verify::FormatReport(results, wb::verify::Summarise(results, hits));
  std::fwrite(report.data(), 1, report.size(), stdout);
  // The flush puts the report out before the exit status is returned.
  std::fflush(stdout);
  return wb::verify::AnyDiverged(results) ? kExitDiverged : kExitOk;
}

}  // namespace cli
