// A count of the module's writes to the database, so that bytes it read ahead
// can tell whether they may have changed since.
#pragma once

#include <cstdint>

namespace dravlen {

// Raised before every put_byte, put_word and put_long of the module, and
// before every evaluation by the host: an expression there may be a script
// that writes. Nothing else the module asks of the host changes a byte.
inline uint64_t g_database_writes = 0;

}  // namespace dravlen
