// The kernel's integer expression evaluator behind calcexpr_long.
//
// A C-like language over signed 32-bit values; see expr.cpp for the grammar,
// the number forms and the limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dravhost {

// Deepest nesting of parentheses, unary operators and ?: branches that an
// expression may use. Past it evaluation fails with "Expression too complex"
// instead of running the parser's recursion into the stack.
constexpr int kMaxExpressionNesting = 256;

// Evaluates text. True with the value in *result, or false with a one-line
// error text in *error (result untouched). Either pointer may be null.
bool EvaluateExpression(std::string_view text, int32_t* result, std::string* error);

}  // namespace dravhost
