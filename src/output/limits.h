// Every limit of the module, with the reason it exists and what happens past
// it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravlen {

// ---- texts -------------------------------------------------------------------

// The inner text of a bracketed argument is copied into a zeroed buffer of
// this size, so it holds at most 259 characters. A longer inner text is cut
// at 259 characters; the scan still steps over the whole argument up to its
// closing bracket. Name lists are not copied into it and have no limit.
constexpr size_t kArgBufferSize = 260;

// A formatted line bound for the debug log (the driver's, the flow walk's and
// every debug line of the log), and the host's error text of an evaluation,
// are made in buffers of this size; longer texts are cut at 4095 characters.
constexpr size_t kTextBufferSize = 4096;

// The form's "File name" field: 260 bytes, so a name of at most 259
// characters, as the form's control allows 256.
constexpr int kOutputFileSize = 260;

// The rule file's path, the installation folder followed by
// "/plugins/dravlen.xml", terminating zero included. A longer path is not
// cut (a shortened path could name another file): the run says it cannot
// open the rule file.
constexpr size_t kRulePathSize = 260;

// An instruction line of the listing is built in a buffer of this size; the
// host's text of an instruction is far shorter.
constexpr size_t kListingLineSize = 1024;

// ---- the rule file -----------------------------------------------------------

// A rule file is read whole into memory. Real rule sets are a few hundred
// KiB; past this size (or from something that is not a regular file at all,
// such as a link to /dev/zero, which never ends) the file is refused as one
// that cannot be opened, rather than growing the host's memory without bound.
constexpr size_t kMaxRuleFileSize = size_t{64} << 20;

// TinyXML builds and frees nested elements recursively, a few hundred bytes
// of stack a level (more under the sanitizers): some ten thousand levels
// exhaust a 1 MiB stack and a few tens of thousands the host's main thread.
// The rule format needs three levels; a file nested deeper than this is
// refused as not parsable instead of bringing the host down.
constexpr int kMaxElementDepth = 256;

// ---- the pattern engine and the cleaning driver ------------------------------

// TryPattern refuses a trial while more than this many are in progress, so at
// most 257 trials nest; the 258th prints "Error: too deep recursion for
// pattern: %s\n" and counts as no match.
constexpr int32_t kMaxTrialDepth = 256;

// A repeated group skip fails when its pass count, before it is raised, is
// above this: 257 instructions are skipped, the 258th success in a row prints
// "Error: too deep recursion for group skipping\n" and the directive fails,
// leaving the cursor where it started.
constexpr int kMaxGroupSkips = 256;

// When the reanalysis walk cannot make an instruction, it undefines 1, 2, ...
// bytes and tries again, up to this many; a failure after that is accepted.
constexpr size_t kMaxWidening = 16;

// The reanalysis walk follows jumps and calls with no step limit of its own;
// it ends at the first address it has already visited in the same walk, so a
// loop of unconditional jumps ends after one round.

// Substituting variables into an expression can grow the text on every entry
// of the map (a variable named 0 turns each 0 of the values written before it
// into another value), exponentially in the number of entries. Past this size
// the evaluation raises an internal error, which the cleaning driver reports as
// "Internal plugin error at: %X\n" instead of exhausting memory.
constexpr size_t kMaxWorkingText = size_t{1} << 20;

// Over a range, the Cancel polls of addresses where no trial runs are owed
// and made in one request per stretch of at most this many addresses, so
// that a Cancel is seen soon.
constexpr uint32_t kStretch = 1024;

// ---- the code rebuilder ------------------------------------------------------

// The flow walk takes a conditional jump's target and then its fall-through,
// so code in which both lead into the same jumps without a node between them
// is walked once per path: "jz +1; nop" repeated n times is walked 2^n times.
// Real code walks each place a few times at most; a walk that has taken more
// steps than this allowance (a base plus so many per node and per conditional
// jump it has met) fails instead of running for years.
constexpr size_t kStepAllowanceBase = 4096;
constexpr size_t kStepAllowancePerPlace = 64;

}  // namespace dravlen
