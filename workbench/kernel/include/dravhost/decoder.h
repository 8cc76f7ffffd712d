// The kernel's x86-32 instruction decoder, for host tools that decode bytes
// the database does not hold (the verifier reads a patch's original bytes).
#pragma once

#include <Zydis/Zydis.h>

#include "host/kernel.h"

namespace dravhost {

// The decoder the analysis decodes with: 32-bit legacy mode, 32-bit stack.
HOST_API const ZydisDecoder& Decoder();

}  // namespace dravhost
