// Standard output as a result of the command: a write to it that fails (a
// full disk, a reader that went away) is an output error like any other,
// reported once at the end, after the run's work has been kept.
#pragma once

#include <cstdio>
#include <string_view>

namespace cli {

// Writes text to file and flushes it. The first failure on standard output
// is remembered with its reason.
void WriteAndFlush(std::FILE* file, std::string_view text);

// Notes that a write of file failed with error (an errno value), as
// WriteAndFlush does for its own writes.
void NoteWriteFailure(std::FILE* file, int error);

// At the end of the command: flushes standard output and, when some write to
// it failed, says so on standard error and returns kExitOutput in place of
// kExitOk (any other code stands).
int FinishStandardOutput(int code);

}  // namespace cli
