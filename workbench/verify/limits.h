// The verifier's limits, each with why it exists and what happens past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

namespace wb::verify {

// Random states per patch. Each is an independent try at finding a state on
// which the two byte sequences differ; 64 finds the classic slips (a dropped
// inc, a flag that is read, a wrong target) on the first few states and
// keeps a run over thousands of patches to seconds.
inline constexpr int kDefaultStates = 64;

// Instructions a side may execute from the start until it leaves the patch's
// neighbourhood (jump chains are followed inside that budget). A side that
// has not left by then does not meet the other: a divergence.
inline constexpr int kMaxStepsToLeave = 256;

// Instructions a side may run past its first exit to reach the other side's
// exit (one side skips an instruction that the other runs).
inline constexpr int kMaxStepsToMeet = 32;

// Instructions run side by side after the sync point while the two states
// still differ, to let a dead difference be overwritten (a dead store, flags
// that the next instruction sets). Past it the difference stands.
inline constexpr int kMaxStepsAfterSync = 24;

// Unconditional direct jumps followed at a side's exit before it counts as
// having left (jump chains); past it the side stops on the jump.
inline constexpr int kMaxJumpHops = 16;

// Patches closer than this many bytes are checked as one neighbourhood: a
// rewrite often leaves a byte or two of an instruction unchanged in the
// middle (74 03 75 01 E8 -> EB 03 90 90 90).
inline constexpr ea_t kJoinGap = 4;

// How far back from a patch the search for the instruction before it looks,
// and how many instructions the start may lie before the patch.
inline constexpr ea_t kLookBackBytes = 32;
inline constexpr int kMaxBlockInstructions = 16;

// Branch targets inside one neighbourhood that get a start of their own.
inline constexpr int kMaxEntries = 4;

// Wall-clock time for one neighbourhood: a safety net for pathological code,
// never reached by ordinary patches (they take well under a millisecond).
// The states not run by then leave the patch not checked.
inline constexpr double kTimeCapSeconds = 2.0;

// The emulated stack and scratch memory: random contents, fixed per seed.
// Registers point into the scratch area half of the time, so that loads and
// stores through them mostly succeed.
inline constexpr uint32_t kStackSize = 0x10000;
inline constexpr uint32_t kScratchSize = 0x10000;

}  // namespace wb::verify
