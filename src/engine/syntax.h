// The small text helpers of the pattern language and its syntax error report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/kernel.h"

namespace dravlen {

// True when the characters at p and p + 1 are both hexadecimal digits. A
// character above 127 is no digit. Safe at the end of a text: the NUL stops it.
bool IsHexPair(const char* p);

// The byte spelled by the hex pair at p, first character high.
uint8_t ParseHexPair(const char* p);

// A byte token at p whose mismatch is silent: a hex pair, alone or with a
// valid ":" mask, or "--" (mask 0). Sets value (already masked) and mask and
// returns the characters it takes; 0 when p is at no such token (a hex pair
// followed by a ":" and no valid mask is a syntax error whatever the byte).
uint32_t ReadByteToken(const char* p, uint8_t& value, uint8_t& mask);

// Copies characters from source into destination, an argument buffer of
// kArgBufferSize bytes zeroed beforehand, until the character stop or the end
// of the text, copying neither. Returns the number of characters scanned, which
// is the number copied unless the text is longer than the buffer can hold (the
// copy is then cut at 259 characters and the caller still steps over all of it).
uint32_t CopyUntil(const char* source, char* destination, char stop);

// An argument of a token: the inner text between its brackets, copied into
// the run's argument buffer (zeroed first; cut at 259 characters), and the
// characters the whole argument takes from its opening bracket, both brackets
// counted (a missing closing one too). text is nullptr and consumed 0 when p
// is not at the opening bracket.
struct Argument {
  char* text;
  uint32_t consumed;
};
Argument CutArgument(const char* p, char open, char close);

// The piece of text from p up to the first of stop and other (or the end),
// copied into the run's argument buffer as CutArgument does; length is the
// number of characters scanned.
struct Piece {
  char* text;
  uint32_t length;
};
Piece CutPiece(const char* p, char stop, char other);

// The widths of captured, compared and written values: 1, 2 or 4 bytes.
// Reads the value of width bytes at address (write false), or writes value
// there, extended with its sign as put_word and put_long take it; false, with
// nothing read or written, for any other width.
bool AccessWidth(ea_t address, int32_t width, bool write, uint32_t& value);

// When p is at "[", appends the names of the list that starts there to list
// (split at ",", empty names dropped) and returns the characters from the "["
// up to and including the "]" (the end of the text stands in for a missing
// "]"); otherwise returns 0.
uint32_t ParseNameList(const char* p, std::vector<std::string>& list);

// The inner text of [name:width] and (expr:width), cut into its pieces at ":"
// with the empty ones dropped: the name or expression, and the width (4 when
// there is no second piece). The buffer is changed in place; name is nullptr
// when no piece is left.
struct NameAndWidth {
  const char* name;
  int32_t width;
};
NameAndWidth SplitNameAndWidth(char* inner);

enum class TextKind { Search, Replace };

// "Syntax error!\n" and the line that locates it, in the output window.
void ReportSyntaxError(TextKind kind, const char* text, uint32_t position, ea_t cursor);

}  // namespace dravlen
