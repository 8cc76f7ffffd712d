// An input binary put into the kernel's database with its initial analysis
// done: the step every command that opens a binary shares.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "loaders/image.h"

namespace wb {

struct OpenedBinary {
  bool ok = false;
  std::string error;                  // names the file and the problem
  std::vector<std::string> warnings;  // parts of the file the loader skipped
  Image image;
  ea_t default_cursor = 0;  // entry point, else the first segment's start
};

// Loads path (raw at raw_base, ELF32 or PE32): the image with its bytes,
// or the error naming the file. Nothing is put into the database yet.
OpenedBinary LoadBinary(const std::string& path, std::optional<uint32_t> raw_base, bool force_raw);

// Makes a new database of an image (segments, names from the symbols, the
// entry point), queues the entry point and the function symbols for
// analysis and waits for the analysis to end. The segments take the image's
// bytes over: moved in, a large input is not held twice; copied, the image
// keeps them.
bool FillDatabase(Image image, std::string* error);

// LoadBinary, then FillDatabase of what it loaded (moved in: opened.image
// is left empty).
OpenedBinary OpenBinary(const std::string& path, std::optional<uint32_t> raw_base, bool force_raw);

// Whether some segment of the open database holds an address of
// [start, end): a place a user can point at in a listing.
bool InDatabase(ea_t start, ea_t end);

}  // namespace wb
