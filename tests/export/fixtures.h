// Shared pieces of the export tests: a linked ELF program, putting an image
// into the kernel, and golden files with a rebase mode.
#pragma once

#include <string>

#include "loaders/image.h"

namespace fixtures {

// Assembles and links 32-bit nasm source (with its own section lines) into an
// ELF executable at path. Fails the test when nasm or ld fail.
void BuildElf(const std::string& source, const std::string& path);

// A new database of image (segments, symbols as names, the entry point),
// analysed from the entry point.
void FillDatabase(const wb::Image& image);

// Compares text with golden/<name>. With DRAVLEN_REBASE=1 in the environment
// the golden file is rewritten instead, and the change printed as diff -u.
void ExpectGolden(const std::string& name, const std::string& text);

}  // namespace fixtures
