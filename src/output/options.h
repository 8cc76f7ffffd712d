// The run's options and the module-wide switch word the form writes.
#pragma once

#include <cstdint>

#include "host/kernel.h"
#include "output/limits.h"

namespace dravlen {

// Bits of Switches, each read by the part that owns the behaviour.
enum SwitchBit : uint16_t {
  ReanalyseCode = 1,  // the reanalysis walk of the replacement writer runs
  SkipNonCode = 2,    // cleaning skips addresses outside code
  DebugMode = 4,      // debug lines, graph notes and listing debug sections
  WriteLog = 8,       // debug lines go to dravlen.log instead of the output window
};

// Module-wide; 9 when the module is loaded. Only the options form writes it.
extern uint16_t Switches;

inline bool SwitchSet(SwitchBit bit) {
  return (Switches & bit) != 0;
}

enum RunMode : int16_t {
  CleanAtAddress = 0,
  CleanRange = 1,
  RebuildToFile = 2,
};

// The values the options form fills, in the order of its fields.
struct RunOptions {
  int16_t Mode = CleanRange;
  ea_t Start = 0;
  ea_t End = 0;
  char OutputFile[kOutputFileSize] = {};
};

}  // namespace dravlen
