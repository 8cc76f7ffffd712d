// Hexadecimal numbers as the workbench reads them everywhere: digits only
// (no sign, no "0x", no spaces), either case, at most max.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wb {

inline std::optional<uint64_t> ParseHex(std::string_view digits, uint64_t max = UINT64_MAX) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
  if (error != std::errc{} || stop != end || value > max) return std::nullopt;
  return value;
}

}  // namespace wb
