// What the kernel's expression evaluator (calcexpr_long) knows by name, for
// tools that judge expressions without evaluating them (dravlen check-rules).
#pragma once

#include <cstddef>

#include "host/kernel.h"

// True when expressions may call name as a function; its count of arguments
// then goes to *arity (when not null). Names are case-sensitive.
HOST_API bool find_expression_function(const char* name, size_t* arity);
