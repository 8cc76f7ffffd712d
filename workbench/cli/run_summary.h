// The summary after a run: per pattern of the run's rule file, in file
// order, the hits ("Pattern %s found at %X" messages) and the bytes it
// changed. With --verify, the verification's own table takes its place on
// standard error (same hits, its verdict columns); --json has both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_writer.h"
#include "store/database_file.h"
#include "verify/report.h"
#include "verify/verifier.h"

namespace cli {

struct SummaryRow {
  std::string pattern;  // "" for bytes that no "found" message claimed
  uint64_t hits = 0;
  uint64_t bytes = 0;  // distinct addresses whose byte it changed
  wb::verify::PatternSummary verify;
};

struct RunSummary {
  std::vector<SummaryRow> rows;  // the rule file's patterns in file order, then any others
  SummaryRow total;
  bool verified = false;  // the verify columns count
  std::vector<wb::verify::PatchResult> results;
};

// order: the patterns of the run's rule file in file order; hits: the run's
// (PatternRecorder); results: the verification of the run's patches, if any.
RunSummary SummariseRun(const std::vector<std::string>& order, const wb::store::HitList& hits,
                        const std::vector<wb::verify::PatchResult>* results);

// The table of hits and bytes with a total line.
std::string FormatRunSummary(const RunSummary& summary);

// The rows as JSON: [{"pattern": ..., "hits": ..., "bytes": ..., and with
// verification "patches", "verified", "diverged", "not_checked"}, ...].
Json RunSummaryRowsJson(const RunSummary& summary);

}  // namespace cli
