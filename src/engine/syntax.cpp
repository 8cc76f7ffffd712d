/*
 * Reads the small tokens of the pattern language: hex pairs with masks, "--", bracketed arguments,
 * pieces, name lists and name:width splits. It also reads or writes 1, 2 or 4 bytes of the
 * database and prints syntax errors. CutArgument and CutPiece both zero and fill CurrentRun().arg,
 * so the text either returns lasts only until the next call of either.
 */
#include "engine/syntax.h"

#include <cstring>

#include "engine/run_state.h"
#include "engine/writes.h"
#include "output/limits.h"
#include "output/messages.h"
#include "output/texts.h"

namespace dravlen {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A signed decimal number from the start of piece: an optional sign, then the
// leading digits; 0 when no digit follows. Wraps modulo 2^32 rather than
// overflowing on absurd widths.
int32_t ReadWidth(const char* piece) {
  bool negative = false;
  // The sign is recorded and skipped in one step: "-12" gives -12, and a lone "-" gives 0.
  if (*piece == '-' || *piece == '+') negative = *piece++ == '-';
  uint32_t value = 0;
  for (; *piece >= '0' && *piece <= '9'; ++piece)
    value = value * 10u + static_cast<uint32_t>(*piece - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

}  // namespace

bool IsHexPair(const char* p) {
  return HexValue(p[0]) >= 0 && HexValue(p[1]) >= 0;
}

uint8_t ParseHexPair(const char* p) {
  return static_cast<uint8_t>(HexValue(p[0]) * 16 + HexValue(p[1]));
}

// Example: "C0:F0" sets the mask to 0xF0 and the value to 0xC0 & 0xF0 = 0xC0, taking 5 characters.
// "8B:" followed by no valid mask returns 0.
uint32_t ReadByteToken(const char* p, uint8_t& value, uint8_t& mask) {
  if (p[0] == '-' && p[1] == '-') {
    value = 0;
    mask = 0;
    return 2;
  }
  if (!IsHexPair(p)) return 0;
  if (p[2] != ':') {
    value = ParseHexPair(p);
    mask = 0xFF;
    return 2;
  }
  if (!IsHexPair(p + 3)) return 0;
  mask = ParseHexPair(p + 3);
  value = ParseHexPair(p) & mask;
  return 5;
}

uint32_t CopyUntil(const char* source, char* destination, char stop) {
  uint32_t n = 0;
  while (source[n] != '\0' && source[n] != stop) {
    // Characters past the buffer's last byte are counted but not copied, so that byte stays the
    // NUL of the zeroed buffer.
    if (n < kArgBufferSize - 1) destination[n] = source[n];
    ++n;
  }
  return n;
}

Argument CutArgument(const char* p, char open, char close) {
  if (*p != open) return Argument{nullptr, 0};
  char(&inner)[kArgBufferSize] = CurrentRun().arg;
  std::memset(inner, 0, sizeof inner);
  // Two is added for both brackets; the closing one is counted even when the text ends before it.
  return Argument{inner, CopyUntil(p + 1, inner, close) + 2};
}

Piece CutPiece(const char* p, char stop, char other) {
  char(&inner)[kArgBufferSize] = CurrentRun().arg;
  std::memset(inner, 0, sizeof inner);
  uint32_t n = 0;
  while (p[n] != '\0' && p[n] != stop && p[n] != other) {
    if (n < kArgBufferSize - 1) inner[n] = p[n];
    ++n;
  }
  return Piece{inner, n};
}

bool AccessWidth(ea_t address, int32_t width, bool write, uint32_t& value) {
  if (write) ++g_database_writes;
  // put_word and put_long take the value extended with its sign.
  const uint64_t wide = static_cast<uint64_t>(int64_t{static_cast<int32_t>(value)});
  // Example: a value of 0xFFFFFFFF becomes -1, so wide is all ones, while 0x8000 stays 0x8000
  // because the sign comes from bit 31.
  switch (width) {
    case 1:
      if (write)
        put_byte(address, value);
      else
        value = get_byte(address);
      return true;
    case 2:
      if (write)
        put_word(address, wide);
      else
        value = get_word(address);
      return true;
    case 4:
      if (write)
        put_long(address, wide);
      else
        value = get_long(address);
      return true;
    default:
      return false;
  }
}

uint32_t ParseNameList(const char* p, std::vector<std::string>& list) {
  if (*p != '[') return 0;
  const char* q = p + 1;
  const char* name = q;
  for (;; ++q) {
    if (*q == ',' || *q == ']' || *q == '\0') {
      // Example: "[a,,b]" appends "a" and "b" and returns 6.
      if (q != name) list.emplace_back(name, static_cast<size_t>(q - name));
      if (*q != ',') break;
      name = q + 1;
    }
  }
  // The "]" is counted; a missing one is stood in for by the end of the text.
  return static_cast<uint32_t>(q - p) + 1;
}

NameAndWidth SplitNameAndWidth(char* inner) {
  const char* pieces[2] = {nullptr, nullptr};
  int found = 0;
  char* q = inner;
  // Example: "::x:2:9" turns the leading colons into NULs and takes the pieces "x" and "2", which
  // gives width 2.
  while (*q != '\0' && found < 2) {
    if (*q == ':') {
      *q++ = '\0';
      continue;
    }
    pieces[found++] = q;
    while (*q != '\0' && *q != ':') ++q;
  }
  // Cut the second piece at its own ":" so that later pieces are ignored.
  if (found == 2) {
    if (char* colon = std::strchr(const_cast<char*>(pieces[1]), ':')) *colon = '\0';
  }
  return NameAndWidth{pieces[0], found == 2 ? ReadWidth(pieces[1]) : 4};
}

void ReportSyntaxError(TextKind kind, const char* text, uint32_t position, ea_t cursor) {
  ShowMessage(texts::kSyntaxError);
  if (kind == TextKind::Search)
    ShowMessage(texts::kSearchSyntaxAt, text, static_cast<int>(position), cursor);
  else
    ShowMessage(texts::kReplaceSyntaxAt, text, static_cast<int>(position), cursor);
}

}  // namespace dravlen
