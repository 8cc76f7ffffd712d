// Every limit of the pattern engine and the cleaning driver, with the reason
// it exists and what happens past it.
#pragma once

#include <cstddef>
#include <cstdint>

// The inner text of a bracketed argument is copied into a zeroed buffer of
// this size, so it holds at most 259 characters. A longer inner text is cut
// at 259 characters; the scan still steps over the whole argument up to its
// closing bracket. Name lists are not copied into it and have no limit.
constexpr size_t kArgBufferSize = 260;

// The debug line of CleanAddress is formatted into a buffer of this size, and
// the host writes an evaluation's error text into one; longer texts are cut at
// 4095 characters.
constexpr size_t kTextBufferSize = 4096;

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
