// How much of a binary's code the initial analysis finds, measured against
// objdump's linear sweep of the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/kernel.h"

namespace analysis_measure {

// One instruction of objdump's sweep.
struct SweptInsn {
  ea_t ea = 0;
  uint32_t length = 0;
  bool bad = false;  // objdump printed "(bad)": not an instruction at all
};

// objdump -d -w of path, parsed; empty with error set when objdump fails.
std::vector<SweptInsn> SweepWithObjdump(const std::string& path, std::string* error);

// The figures, compared with the database that is open now.
//
// objdump decodes every byte of a code section as code, including what is
// not: jump tables that MSVC and mingw put in .text, padding between
// functions, and whatever follows such data until its sweep happens to fall
// back into step with the real instructions. Those starts are not counted:
//   - a start inside an alignment item goes to in_alignment;
//   - a start whose instruction covers a byte of a data item (a jump table
//     or its index bytes), and every later start until one meets an
//     instruction head of the database again, goes to in_data;
//   - so does a start on bytes the analysis left unexplored whose
//     instruction runs into the target of a jump or call: there objdump
//     decodes data (hand-written library code keeps constants between its
//     instructions) and the database has the jump's word for where code is;
//   - "(bad)" starts go to bad.
// A head inside an objdump instruction is misaligned, except the x87
// instruction after a wait (9B): objdump shows the two as one (fstsw ax).
// Everything else is counted, so a gap the analysis left unexplored, whatever
// it holds, lowers the coverage.
struct Figures {
  size_t swept = 0;                       // objdump's instruction starts
  size_t counted = 0;                     // starts the coverage is taken over
  size_t covered = 0;                     // counted starts that are instruction heads
  size_t in_alignment = 0;                // not counted: padding
  size_t in_data = 0;                     // not counted: objdump decoding data
  size_t bad = 0;                         // not counted: objdump's "(bad)"
  size_t misaligned = 0;                  // heads inside a counted objdump instruction
  std::vector<ea_t> missed_examples;      // the first counted starts not covered
  std::vector<ea_t> misaligned_examples;  // the first misaligned heads

  double Coverage() const { return counted == 0 ? 0.0 : 100.0 * covered / counted; }
};

// Keeps up to examples addresses of each kind of failure.
Figures Compare(const std::vector<SweptInsn>& sweep, size_t examples = 8);

}  // namespace analysis_measure
