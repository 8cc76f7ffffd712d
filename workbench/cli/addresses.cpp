#include "addresses.h"

#include <cctype>

namespace cli {

std::optional<ea_t> ParseAddress(const std::string& text) {
  size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    value = value * 16 + (std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<ea_t>(value);
}

std::optional<AddressRange> ParseRange(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto start = ParseAddress(text.substr(0, colon));
  auto end = ParseAddress(text.substr(colon + 1));
  if (!start || !end || *end <= *start) return std::nullopt;
  return AddressRange{*start, *end};
}

}  // namespace cli
