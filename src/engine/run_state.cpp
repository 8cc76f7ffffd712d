#include "engine/run_state.h"

namespace dravlen {

namespace {

// The one pointer through which the run's state is reached.
std::unique_ptr<RunState> g_run;

}  // namespace

RunState& CurrentRun() {
  if (!g_run) g_run = std::make_unique<RunState>();
  return *g_run;
}

RunScope::RunScope() {
  g_run = std::make_unique<RunState>();
}

RunScope::~RunScope() {
  g_run.reset();
}

}  // namespace dravlen
