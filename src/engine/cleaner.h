// The cleaning driver: every pattern of the rule base tried at one address.
#pragma once

#include <cstdint>

#include "host/kernel.h"

namespace dravlen {

class CPattern;

// Trials of TryPattern in progress, nested ones included.
extern int32_t TrialDepth;

// True when at least one pattern matched at the address during this call.
bool CleanAddress(ea_t address);

// The range mode's loop: before each address from start up to end (not
// included) a Cancel poll, which ends the loop and hides the wait box, then
// CleanAddress. Polls that no trial stands between are made in batches.
void CleanAddressRange(ea_t start, ea_t end);

// The address after the bytes the search text matched, or BADADDR.
ea_t TryPattern(ea_t address, const CPattern& pattern);

}  // namespace dravlen
