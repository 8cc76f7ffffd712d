// The listing writer: "Rebuild code to text file".
#pragma once

#include "host/kernel.h"

// Appends the listing of the code reachable from start to fileName.
bool RebuildCode(ea_t start, const char* fileName);
