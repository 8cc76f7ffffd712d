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

// An address of the open database as users type it: a hexadecimal address
// as above or a name ("main", "CreateFileA", "sub_401000" as listings show
// it), either followed by hexadecimal offsets: "main+0x10", "main+10",
// "start-4". A text that is a name as a whole is that name, so names with
// "+" or "-" in them still work. Nothing, with why set, when the text is
// neither, or the offsets carry the address outside 32 bits.
std::optional<ea_t> ResolveAddress(const std::string& text, std::string* why);

// "START:END" with both ends as ResolveAddress takes them, END above START.
std::optional<AddressRange> ResolveRange(const std::string& text, std::string* why);

}  // namespace cli
