// Shared pieces of the export tests: a linked ELF program and golden files.
#pragma once

#include <string>

#include "loaders/image.h"
#include "support/support.h"

namespace fixtures {

// Assembles and links 32-bit nasm source (with its own section lines) into an
// ELF executable at path. Fails the test when nasm or ld fail.
void BuildElf(const std::string& source, const std::string& path);

// Compares text with the golden file golden/<name> (DRAVLEN_REBASE=1 rewrites it).
inline void ExpectGolden(const std::string& name, const std::string& text) {
  support::ExpectGolden(EXPORT_GOLDEN_DIR, name, text);
}

}  // namespace fixtures
