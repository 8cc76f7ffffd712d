// Verification by emulation on the command line: --verify after a run, and
// the verify command over patches already in the database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "addresses.h"
#include "verify/verifier.h"
#include "workspace.h"

namespace cli {

// "--verify" takes "check" (the default) or "revert"; an empty mode checks
// nothing. Checks the patches that run run_id made, prints the summary per
// pattern on standard error and, with "revert", puts the original bytes back
// for every patch that diverged. Returns kExitDiverged when one did, else
// kExitOk.
// table, when given, writes the per-pattern part of the report in place of
// the verification's own table (the run's summary holds both in one).
using VerifyTable = std::function<std::string(const std::vector<wb::verify::PatchResult>&)>;
int VerifyRun(const wb::store::Project& project, int64_t run_id, const std::string& mode,
              const VerifyTable& table = {});

// Whether a --verify value is one of the modes; else a usage message.
std::string CheckVerifyMode(const std::string& mode);

struct VerifyArgs {
  int64_t run = 0;                    // 0: every run
  std::optional<AddressRange> range;  // none: every address
  uint64_t seed = 1;
  int states = 0;  // 0: the default
};

// dravlen verify: the summary on standard output; the exit status says
// whether a patch diverged.
int VerifyDatabase(const Workspace& workspace, const VerifyArgs& args);

}  // namespace cli
