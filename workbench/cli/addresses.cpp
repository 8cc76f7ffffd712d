/*
 * Turns address text typed on the command line into 32-bit addresses. ParseAddress takes only
 * hexadecimal, with an optional 0x prefix, and ParseRange pairs two such numbers around a colon.
 * ResolveAddress also looks names up in the open database and splits off trailing "+" or "-"
 * hexadecimal offsets by calling itself on the rest. ResolveRange builds on it and puts which end
 * failed in front of the reason.
 */
#include "addresses.h"

#include <string_view>

#include "dravhost/names.h"
#include "text/hex.h"

namespace cli {

std::optional<ea_t> ParseAddress(const std::string& text) {
  std::string_view digits = text;
  // The prefix is dropped only when digits follow it, so "0x" alone reaches ParseHex unchanged.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  const auto value = wb::ParseHex(digits, 0xFFFFFFFFull);
  if (!value) return std::nullopt;
  return static_cast<ea_t>(*value);
}

std::optional<AddressRange> ParseRange(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto start = ParseAddress(text.substr(0, colon));
  auto end = ParseAddress(text.substr(colon + 1));
  // An end equal to the start is rejected too: "5:5" would be empty.
  if (!start || !end || *end <= *start) return std::nullopt;
  return AddressRange{*start, *end};
}

// A name first, so that a name made only of hex digits ("add", "cafe")
// means the name; then a number; then the last "+" or "-" splits off an
// offset and the rest is resolved the same way.
std::optional<ea_t> ResolveAddress(const std::string& text, std::string* why) {
  if (text.empty()) {
    *why = "an empty address";
    return std::nullopt;
  }
  if (const ea_t named = get_name_ea(BADADDR, text.c_str()); named != BADADDR) return named;
  if (auto number = ParseAddress(text)) return number;
  // With the last sign, "main+10-4" splits into offset 4 and base "main+10", which is resolved in
  // turn, giving main+0x10-4.
  const size_t sign = text.find_last_of("+-");
  // A sign at position 0, as in "-4", leaves no base, so it is an error, not a negative number.
  if (sign == std::string::npos || sign == 0) {
    *why = "neither a hexadecimal address nor a name of the database";
    return std::nullopt;
  }
  const auto offset = ParseAddress(text.substr(sign + 1));
  if (!offset) {
    *why = "the offset " + text.substr(sign + 1) + " is not a hexadecimal number";
    return std::nullopt;
  }
  const auto base = ResolveAddress(text.substr(0, sign), why);
  if (!base) return std::nullopt;
  // The sum is taken in 64 bits so that an overflow shows instead of wrapping: 0xFFFFFFF0+0x20
  // gives 0x100000010, which is rejected. BADADDR itself is also refused.
  const int64_t address = text[sign] == '+' ? int64_t{*base} + *offset : int64_t{*base} - *offset;
  if (address < 0 || address >= int64_t{BADADDR}) {
    *why = "the offset takes the address outside 32 bits";
    return std::nullopt;
  }
  return static_cast<ea_t>(address);
}

std::optional<AddressRange> ResolveRange(const std::string& text, std::string* why) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *why = "expected START:END, END above START";
    return std::nullopt;
  }
  std::string part_why;
  const auto start = ResolveAddress(text.substr(0, colon), &part_why);
  if (!start) {
    *why = "START " + text.substr(0, colon) + ": " + part_why;
    return std::nullopt;
  }
  const auto end = ResolveAddress(text.substr(colon + 1), &part_why);
  if (!end) {
    *why = "END " + text.substr(colon + 1) + ": " + part_why;
    return std::nullopt;
  }
  // Checked only after both ends resolve, so "main:main" fails here.
  if (*end <= *start) {
    *why = "expected START:END, END above START";
    return std::nullopt;
  }
  return AddressRange{*start, *end};
}

}  // namespace cli
