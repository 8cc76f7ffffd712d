// What a verification found, per pattern and per patch, as text.
#pragma once

#include <string>
#include <vector>

#include "store/database_file.h"
#include "verify/verifier.h"

namespace wb::verify {

struct PatternSummary {
  std::string pattern;  // "" for bytes no pattern message claimed
  int hits = 0;         // "found" messages
  int patches = 0;
  int verified = 0;
  int diverged = 0;
  int not_checked = 0;
};

// One line per pattern that has hits or patches, by name.
std::vector<PatternSummary> Summarise(const std::vector<PatchResult>& results,
                                      const store::HitList& hits);

// The table of the summary with a total line, then one line per patch that
// diverged or was not checked:
//   pattern          hits  patches  verified  diverged  not checked
//   dead-store          1        1         1         0            0
//   total               1        1         1         0            0
//   diverged: 08049012 (2 bytes, dead-store): eax: ... at 8049014, state 0 from 8049010
std::string FormatReport(const std::vector<PatchResult>& results,
                         const std::vector<PatternSummary>& summary);

bool AnyDiverged(const std::vector<PatchResult>& results);

}  // namespace wb::verify
