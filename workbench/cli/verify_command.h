// Verification by emulation on the command line: --verify after a run, and
// the verify command over patches already in the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "addresses.h"
#include "workspace.h"

namespace cli {

// "--verify" takes "check" (the default) or "revert"; an empty mode checks
// nothing. Checks the patches that run run_id made, prints the summary per
// pattern on standard error and, with "revert", puts the original bytes back
// for every patch that diverged. Returns kExitDiverged when one did, else
// kExitOk.
int VerifyRun(const wb::store::Project& project, int64_t run_id, const std::string& mode);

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
