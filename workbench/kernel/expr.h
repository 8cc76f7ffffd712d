// The kernel's integer expression evaluator behind calcexpr_long.
//
// A C-like language over signed 32-bit values; see expr.cpp for the grammar,
// the number forms and the limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dravhost {

// Deepest nesting of parentheses, unary operators and ?: branches that an
// expression may use. Past it evaluation fails with "Expression too complex"
// instead of running the parser's recursion into the stack.
constexpr int kMaxExpressionNesting = 256;

// A function that expressions may call by name, as name(argument, ...).
struct ExpressionFunction {
  const char* name;
  size_t arity;
  uint32_t (*call)(const uint32_t* arguments);
};

// Evaluates text. True with the value in *result, or false with a one-line
// error text in *error (result untouched). Either pointer may be null. Names
// are only the functions given; any other name is an error.
bool EvaluateExpression(std::string_view text, int32_t* result, std::string* error,
                        std::span<const ExpressionFunction> functions = {});

// The functions calcexpr_long offers: questions about the database that rules
// ask, under the names and with the meaning the IDC language gives them.
std::span<const ExpressionFunction> DatabaseFunctions();

}  // namespace dravhost
