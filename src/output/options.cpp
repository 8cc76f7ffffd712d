/*
 * Defines the storage and load-time value of the module-wide switch word.
 */
#include "output/options.h"

namespace dravlen {

// ReanalyseCode (1) plus WriteLog (8) gives 9; debug lines stay off until DebugMode is set.
uint16_t Switches = ReanalyseCode | WriteLog;

}  // namespace dravlen
