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

// Loads path (raw at raw_base, ELF32 or PE32), makes a new database of it
// (segments, names from the symbols, the entry point), queues the entry point
// and the function symbols for analysis and waits for the analysis to end.
OpenedBinary OpenBinary(const std::string& path, std::optional<uint32_t> raw_base, bool force_raw);

// Puts an already loaded image into a new database and analyses it, as
// OpenBinary does after loading.
bool FillDatabase(const Image& image, std::string* error);

// Whether some segment of the open database holds an address of
// [start, end): a place a user can point at in a listing.
bool InDatabase(ea_t start, ea_t end);

}  // namespace wb
