// Addresses as users type them on the command line.
#pragma once

#include <optional>
#include <string>

#include "host/kernel.h"

namespace cli {

// Addresses are hexadecimal, as a disassembler shows them, with or without a
// "0x" prefix: "0x401000" and "401000" are the same. Nothing else is allowed
// around the digits, and the value must fit 32 bits.
std::optional<ea_t> ParseAddress(const std::string& text);

struct AddressRange {
  ea_t start = 0;
  ea_t end = 0;
};

// "START:END", both addresses as above; END is not part of the range and must
// be above START. A selection made in a listing never runs backwards or is
// empty, so "5:3" is a typing error, not a range to hand on.
std::optional<AddressRange> ParseRange(const std::string& text);

}  // namespace cli
