// Which trials can do nothing at an address that no segment holds.
//
// A range may cross millions of addresses that no segment holds (a
// selection from 1 to the code of a small ELF, say). Every pattern's trial
// there would cost as much as at a held address, so the range skips such a
// stretch when it can prove that no trial there can match, write, comment or
// print: the stretch then owes its Cancel polls, as idle addresses do, and
// nothing else happens there in the plain walk either.
//
// The proof rests on what the host promises for an address that no segment
// holds (host/kernel.h): its byte reads as 0xFF, its flags are 0, and no
// cross-reference leads to it. A search text is read from its start, the
// way MatchPattern reads it at an address A whose first few bytes are all
// unheld, as long as each token's effect is known:
//  - "--" moves on one byte;
//  - a hex pair (with a valid mask) compares 0xFF: when it differs the trial
//    fails there, silently;
//  - "-=[E]" where every mention of Begin or Current is the whole argument
//    of GetFlags, Byte, RfirstB0, RfirstB or DfirstB: those calls are
//    replaced by what they give at A (0, 0xFF, -1), and the rest may only
//    name isCode, isHead, isTail, isUnknown and the operator words, so the
//    text no longer depends on A or on the database. The host evaluates it
//    once: 0 without an error fails the trial silently at every such A;
//    another value without an error passes, and the reading goes on.
// Anything else (a capture, a compare, a directive, a syntax error, an
// evaluation error, a text too long to substitute) ends the proof: the
// pattern is not proven and its trials run everywhere. An empty search text
// never matches.
//
// Example: "-=[isCode(GetFlags(Begin))]-g[Begin-1]..." becomes "isCode(0x0)",
// which is 0: proven after one byte, whatever follows. "--FF15" passes the
// first two bytes (0xFF matches FF) and fails on the third: proven for an
// address whose first three bytes are unheld. "FFFF" matches unheld bytes,
// and "-s[Begin]" prints: neither is proven.
#pragma once

#include <string>

#include "host/kernel.h"
#include "output/limits.h"

namespace dravlen {

// The number of bytes from a trial's address, 1 to kUnheldReach, that must
// all be unheld for the proof that the search text's trial there fails
// without an effect; 0 when there is no such proof.
int UnheldReach(const std::string& search);

// The proof covers at most this many bytes from the trial's address: the
// range walks the last few addresses before a held one as it always does.
constexpr int kUnheldReach = 8;

// For the whole rule base: the largest UnheldReach of all patterns, or 0 when
// some pattern is not proven. Kept in the run until the table changes.
int RuleBaseUnheldReach();

}  // namespace dravlen
