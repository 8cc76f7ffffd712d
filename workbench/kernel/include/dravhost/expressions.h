// What the kernel's expression evaluator (calcexpr_long) knows by name and
// how it reads numbers, for tools that judge expressions without evaluating
// them (dravlen check-rules).
#pragma once

#include <cstddef>

#include "host/kernel.h"

// True when expressions may call name as a function; its count of arguments
// then goes to *arity (when not null). Names are case-sensitive.
HOST_API bool find_expression_function(const char* name, size_t* arity);

// True when token, a run of letters and digits that starts with a digit, is
// written as the evaluator writes numbers: 0x1EB, 1EBh or decimal digits.
// Only the digits are judged, not whether the value fits in 32 bits.
HOST_API bool is_expression_number(const char* token);
