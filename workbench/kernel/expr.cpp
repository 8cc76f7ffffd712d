// The integer expression evaluator (calcexpr_long).
//
// The language is C's integer expressions over one type, a signed 32-bit
// value; the only names are functions that the caller offers:
//
//   expression  := logical-or [ "?" expression ":" expression ]
//   logical-or  := binary operators, loosest first:
//                  ||   &&   |   ^   &   == !=   < <= > >=   << >>   + -   * / %
//   unary       := ( "-" | "+" | "~" | "!" ) unary | primary
//   primary     := number | "(" expression ")" | call
//   call        := name "(" [ expression { "," expression } ] ")"
//
// calcexpr_long offers a few functions that ask the database (see
// DatabaseFunctions below): rules use them to act only on the instructions
// the analysis found, e.g. "isCode(GetFlags(0x401000))".
//
// Numbers are decimal unless written 0x1EB / 0X1eb or, as disassemblers
// print them, 1EBh. A digit run can only be a number (names start with a
// letter or "_"), so the suffix form never clashes with a name; "0Ah" needs
// its leading digit, and "ABh" is a name. There is no octal: 010 is ten. A
// number above 0xFFFFFFFF is an error rather than silently wrapped, because
// such a number in a rule is a mistake; values up to 0xFFFFFFFF are read as
// their 32-bit pattern, so 0xFFFFFFFF is -1.
//
// Arithmetic wraps modulo 2^32 like the host's 32-bit registers: it is done on
// uint32_t, so 0x7FFFFFFF+1 is -0x80000000 and -0x80000000/-1 is -0x80000000.
// ">>" shifts the signed value arithmetically and shift counts are taken
// modulo 32. Comparisons and the logical operators give 0 or 1 and compare
// signed values. "&&", "||" and "?:" evaluate only the operand they need, as
// in C, so "0 && 1/0" is 0; the unevaluated operand must still be well
// formed.
//
// Worked example: "0x10<<4 | 3 > 2" parses as (0x10<<4) | (3>2) = 0x100|1 =
// 0x101; "-1>>28" is -1 (arithmetic), "0x80000000>>28" is -8.
//
// Errors are one line each (calcexpr_long ends them with a line feed, as the
// messages of the output window are): "Empty expression", "Unknown name: foo",
// "Bad number: 12z", "Number too large: 0x100000000", "Division by zero",
// "Expression too complex", "Syntax error near ')' at position 5" (positions
// count characters from 1) and "Syntax error: unexpected end of expression".
#include "expr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dravhost/expressions.h"
#include "host/kernel.h"

namespace dravhost {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsWordChar(char c) {
  return IsDigit(c) || IsLetter(c);
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits of a number token and their radix: 0x1EB and 1EBh are
// hexadecimal, anything else decimal.
std::string_view NumberDigits(std::string_view token, int* radix) {
  *radix = 16;
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    return token.substr(2);
  }
  if (token.size() > 1 && (token.back() == 'h' || token.back() == 'H')) {
    return token.substr(0, token.size() - 1);
  }
  *radix = 10;
  return token;
}

// Longest piece of the input quoted in an error, so a huge token cannot
// flood the caller's error buffer with itself.
constexpr size_t kMaxQuoted = 32;

// Printable form of a piece of the input for an error text.
std::string Quote(std::string_view piece) {
  std::string out;
  bool cut = piece.size() > kMaxQuoted;
  if (cut) piece = piece.substr(0, kMaxQuoted);
  for (char c : piece) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  if (cut) out += "...";
  return out;
}

enum class Op {
  None,
  LogicalOr,
  LogicalAnd,
  BitOr,
  BitXor,
  BitAnd,
  Equal,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  ShiftLeft,
  ShiftRight,
  Add,
  Subtract,
  Multiply,
  Divide,
  Modulo,
};

struct BinaryOp {
  Op op = Op::None;
  int precedence = 0;  // 1 loosest (||) to 10 tightest (* / %)
  size_t length = 0;   // characters of the operator's symbol
};

class Parser {
 public:
  Parser(std::string_view text, std::span<const ExpressionFunction> functions)
      : text_(text), functions_(functions) {}

  bool Run(int32_t* result, std::string* error) {
    SkipSpace();
    if (pos_ == text_.size()) return Finish(false, "Empty expression", error);
    uint32_t value = 0;
    if (Expression(true, &value)) {
      SkipSpace();
      if (pos_ != text_.size()) SyntaxError();
    }
    if (!error_.empty()) return Finish(false, error_, error);
    if (result != nullptr) *result = static_cast<int32_t>(value);
    return true;
  }

 private:
  static bool Finish(bool ok, const std::string& message, std::string* error) {
    if (error != nullptr) *error = message;
    return ok;
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Reports the token at the current position as unexpected.
  bool SyntaxError() {
    if (pos_ >= text_.size()) return Fail("Syntax error: unexpected end of expression");
    size_t end = pos_ + 1;
    if (IsWordChar(text_[pos_])) {
      while (end < text_.size() && IsWordChar(text_[end])) ++end;
    }
    return Fail("Syntax error near '" + Quote(text_.substr(pos_, end - pos_)) + "' at position " +
                std::to_string(pos_ + 1));
  }

  // Guards the recursion of one nested construct.
  bool Enter() {
    if (++depth_ > kMaxExpressionNesting) return Fail("Expression too complex");
    return true;
  }
  void Leave() { --depth_; }

  bool Expression(bool evaluate, uint32_t* value) {
    uint32_t condition = 0;
    if (!Binary(1, evaluate, &condition)) return false;
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '?') {
      *value = condition;
      return true;
    }
    ++pos_;
    if (!Enter()) return false;
    uint32_t if_true = 0, if_false = 0;
    bool ok = Expression(evaluate && condition != 0, &if_true);
    if (ok) {
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ':') {
        ++pos_;
        ok = Expression(evaluate && condition == 0, &if_false);
      } else {
        ok = SyntaxError();
      }
    }
    Leave();
    *value = condition != 0 ? if_true : if_false;
    return ok;
  }

  BinaryOp PeekBinary() {
    SkipSpace();
    std::string_view rest = text_.substr(pos_);
    auto is = [&](std::string_view symbol) { return rest.substr(0, symbol.size()) == symbol; };
    // Two-character symbols first, so "<<" is not read as "<".
    if (is("||")) return {Op::LogicalOr, 1, 2};
    if (is("&&")) return {Op::LogicalAnd, 2, 2};
    if (is("==")) return {Op::Equal, 6, 2};
    if (is("!=")) return {Op::NotEqual, 6, 2};
    if (is("<<")) return {Op::ShiftLeft, 8, 2};
    if (is(">>")) return {Op::ShiftRight, 8, 2};
    if (is("<=")) return {Op::LessEqual, 7, 2};
    if (is(">=")) return {Op::GreaterEqual, 7, 2};
    if (rest.empty()) return {};
    switch (rest[0]) {
      case '|':
        return {Op::BitOr, 3, 1};
      case '^':
        return {Op::BitXor, 4, 1};
      case '&':
        return {Op::BitAnd, 5, 1};
      case '<':
        return {Op::Less, 7, 1};
      case '>':
        return {Op::Greater, 7, 1};
      case '+':
        return {Op::Add, 9, 1};
      case '-':
        return {Op::Subtract, 9, 1};
      case '*':
        return {Op::Multiply, 10, 1};
      case '/':
        return {Op::Divide, 10, 1};
      case '%':
        return {Op::Modulo, 10, 1};
      default:
        return {};
    }
  }

  // Precedence climbing: operators of one level are folded in a loop, so a
  // long chain such as 1+1+...+1 costs no recursion; only a tighter operator
  // on the right recurses, at most once per precedence level.
  bool Binary(int min_precedence, bool evaluate, uint32_t* value) {
    uint32_t left = 0;
    if (!Unary(evaluate, &left)) return false;
    for (;;) {
      BinaryOp op = PeekBinary();
      if (op.op == Op::None || op.precedence < min_precedence) break;
      pos_ += op.length;
      bool evaluate_right = evaluate;
      if (op.op == Op::LogicalAnd && left == 0) evaluate_right = false;
      if (op.op == Op::LogicalOr && left != 0) evaluate_right = false;
      uint32_t right = 0;
      if (!Binary(op.precedence + 1, evaluate_right, &right)) return false;
      if (!Apply(op.op, evaluate, left, right, &left)) return false;
    }
    *value = left;
    return true;
  }

  bool Apply(Op op, bool evaluate, uint32_t a, uint32_t b, uint32_t* out) {
    int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    switch (op) {
      case Op::LogicalOr:
        *out = (a != 0 || b != 0);
        break;
      case Op::LogicalAnd:
        *out = (a != 0 && b != 0);
        break;
      case Op::BitOr:
        *out = a | b;
        break;
      case Op::BitXor:
        *out = a ^ b;
        break;
      case Op::BitAnd:
        *out = a & b;
        break;
      case Op::Equal:
        *out = (a == b);
        break;
      case Op::NotEqual:
        *out = (a != b);
        break;
      case Op::Less:
        *out = (sa < sb);
        break;
      case Op::LessEqual:
        *out = (sa <= sb);
        break;
      case Op::Greater:
        *out = (sa > sb);
        break;
      case Op::GreaterEqual:
        *out = (sa >= sb);
        break;
      case Op::ShiftLeft:
        *out = a << (b & 31);
        break;
      case Op::ShiftRight:
        *out = static_cast<uint32_t>(sa >> (b & 31));
        break;
      case Op::Add:
        *out = a + b;
        break;
      case Op::Subtract:
        *out = a - b;
        break;
      case Op::Multiply:
        *out = a * b;
        break;
      case Op::Divide:
      case Op::Modulo:
        if (b == 0) {
          // Only an operand that is really evaluated may fail: "0 && 1/0" is 0.
          if (evaluate) return Fail("Division by zero");
          *out = 0;
          break;
        }
        if (sa == INT32_MIN && sb == -1) {
          // The one quotient that does not fit: wraps to itself, remainder 0.
          *out = op == Op::Divide ? a : 0;
          break;
        }
        *out = static_cast<uint32_t>(op == Op::Divide ? sa / sb : sa % sb);
        break;
      case Op::None:
        break;
    }
    return true;
  }

  bool Unary(bool evaluate, uint32_t* value) {
    SkipSpace();
    if (pos_ >= text_.size()) return SyntaxError();
    char c = text_[pos_];
    if (c != '-' && c != '+' && c != '~' && c != '!') return Primary(evaluate, value);
    ++pos_;
    if (!Enter()) return false;
    uint32_t operand = 0;
    bool ok = Unary(evaluate, &operand);
    Leave();
    if (!ok) return false;
    switch (c) {
      case '-':
        *value = 0u - operand;
        break;
      case '+':
        *value = operand;
        break;
      case '~':
        *value = ~operand;
        break;
      default:
        *value = operand == 0;
        break;
    }
    return true;
  }

  bool Primary(bool evaluate, uint32_t* value) {
    char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      if (!Enter()) return false;
      bool ok = Expression(evaluate, value);
      if (ok) {
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ')') {
          ++pos_;
        } else {
          ok = SyntaxError();
        }
      }
      Leave();
      return ok;
    }
    if (IsDigit(c)) return Number(value);
    if (IsLetter(c)) return Call(evaluate, value);
    return SyntaxError();
  }

  // A call of an offered function; its arguments are evaluated left to right,
  // and the function is called only where its value is needed ("0 && f(1)"
  // calls nothing).
  bool Call(bool evaluate, uint32_t* value) {
    size_t end = pos_;
    while (end < text_.size() && IsWordChar(text_[end])) ++end;
    std::string_view name = text_.substr(pos_, end - pos_);
    const ExpressionFunction* function = nullptr;
    for (const ExpressionFunction& f : functions_) {
      if (name == f.name) function = &f;
    }
    if (function == nullptr) return Fail("Unknown name: " + Quote(name));
    pos_ = end;
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '(') return SyntaxError();
    ++pos_;
    if (!Enter()) return false;
    uint32_t arguments[kMaxArguments] = {};
    size_t count = 0;
    bool ok = true;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ')') {
      ++pos_;
    } else {
      for (;;) {
        uint32_t argument = 0;
        if (!Expression(evaluate, &argument)) {
          ok = false;
          break;
        }
        if (count < kMaxArguments) arguments[count] = argument;
        ++count;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < text_.size() && text_[pos_] == ')') {
          ++pos_;
        } else {
          ok = SyntaxError();
        }
        break;
      }
    }
    Leave();
    if (!ok) return false;
    if (count != function->arity) {
      return Fail(std::string(function->name) + " takes " + std::to_string(function->arity) +
                  (function->arity == 1 ? " argument" : " arguments"));
    }
    *value = evaluate ? function->call(arguments) : 0;
    return true;
  }

  // A number token is the whole run of letters and digits from a digit, so
  // "12z" is one bad number rather than 12 followed by a name.
  bool Number(uint32_t* value) {
    size_t end = pos_;
    while (end < text_.size() && IsWordChar(text_[end])) ++end;
    std::string_view token = text_.substr(pos_, end - pos_);
    int radix = 10;
    const std::string_view digits = NumberDigits(token, &radix);
    uint64_t accumulated = 0;
    for (char d : digits) {
      int v = HexValue(d);
      if (v < 0 || v >= radix) return Fail("Bad number: " + Quote(token));
      accumulated = accumulated * radix + v;
      if (accumulated > 0xFFFFFFFFull) return Fail("Number too large: " + Quote(token));
    }
    pos_ = end;
    *value = static_cast<uint32_t>(accumulated);
    return true;
  }

  // Arguments a call keeps; the offered functions take fewer.
  static constexpr size_t kMaxArguments = 4;

  std::string_view text_;
  std::span<const ExpressionFunction> functions_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;  // the first failure; later ones are consequences
};

}  // namespace

bool EvaluateExpression(std::string_view text, int32_t* result, std::string* error,
                        std::span<const ExpressionFunction> functions) {
  return Parser(text, functions).Run(result, error);
}

namespace {

// The database questions, named and defined as in IDC: flags are tested with
// the is* functions, heads are the starts of instructions and data items (an
// unexplored byte is none), and BADADDR (-1) means no address.
uint32_t GetFlags(const uint32_t* a) {
  return get_flags_ex(a[0], 0);
}
uint32_t IsCode(const uint32_t* a) {
  return (a[0] & MS_CLS) == FF_CODE;
}
uint32_t IsHead(const uint32_t* a) {
  return (a[0] & FF_DATA) != 0;
}
uint32_t IsTail(const uint32_t* a) {
  return (a[0] & MS_CLS) == FF_TAIL;
}
uint32_t IsUnknown(const uint32_t* a) {
  return (a[0] & MS_CLS) == FF_UNK;
}
// Bytes NextHead looks at, at most: rules ask a few dozen bytes ahead, and a
// window of the whole address space must not cost billions of flag reads.
constexpr uint64_t kMaxHeadScan = 65536;

// The first head after ea and below maxea; a head more than kMaxHeadScan
// bytes on counts as none.
uint32_t NextHead(const uint32_t* a) {
  uint64_t stop = std::min<uint64_t>(a[1], uint64_t{a[0]} + 1 + kMaxHeadScan);
  for (uint64_t at = uint64_t{a[0]} + 1; at < stop; ++at) {
    if (get_flags_ex(static_cast<ea_t>(at), 0) & FF_DATA) return static_cast<uint32_t>(at);
  }
  return BADADDR;
}
uint32_t Byte(const uint32_t* a) {
  return get_byte(a[0]);
}
// The first code reference to ea that is not the ordinary flow from the item
// before it: a jump or a call.
uint32_t RfirstB0(const uint32_t* a) {
  ea_t first = get_first_cref_to(a[0]);
  if (first == BADADDR) return BADADDR;
  if (get_item_end(first) == a[0]) return get_next_cref_to(a[0], first);
  return first;
}
uint32_t RfirstB(const uint32_t* a) {
  return get_first_cref_to(a[0]);
}
uint32_t DfirstB(const uint32_t* a) {
  return get_first_dref_to(a[0]);
}

const ExpressionFunction kDatabaseFunctions[] = {
    {"GetFlags", 1, GetFlags}, {"isCode", 1, IsCode},       {"isHead", 1, IsHead},
    {"isTail", 1, IsTail},     {"isUnknown", 1, IsUnknown}, {"NextHead", 2, NextHead},
    {"Byte", 1, Byte},         {"RfirstB0", 1, RfirstB0},   {"RfirstB", 1, RfirstB},
    {"DfirstB", 1, DfirstB},
};

}  // namespace

std::span<const ExpressionFunction> DatabaseFunctions() {
  return kDatabaseFunctions;
}

}  // namespace dravhost

bool find_expression_function(const char* name, size_t* arity) {
  if (name == nullptr) return false;
  for (const dravhost::ExpressionFunction& f : dravhost::DatabaseFunctions()) {
    if (std::strcmp(f.name, name) != 0) continue;
    if (arity != nullptr) *arity = f.arity;
    return true;
  }
  return false;
}

bool is_expression_number(const char* token) {
  if (token == nullptr || !dravhost::IsDigit(token[0])) return false;
  int radix = 10;
  for (char d : dravhost::NumberDigits(token, &radix)) {
    const int v = dravhost::HexValue(d);
    if (v < 0 || v >= radix) return false;
  }
  return true;
}

bool calcexpr_long(ea_t /*where: no name depends on the place*/, const char* line, sval_t* result,
                   char* errbuf, size_t errbufsize) {
  std::string error;
  int32_t value = 0;
  bool ok =
      dravhost::EvaluateExpression(line != nullptr ? std::string_view(line) : std::string_view(),
                                   &value, &error, dravhost::DatabaseFunctions());
  if (ok) {
    if (result != nullptr) *result = value;
    return true;
  }
  // The caller prints the text as it is to the output window, where every
  // message carries its own line end.
  error += '\n';
  if (errbuf != nullptr && errbufsize > 0) {
    size_t n = error.size() < errbufsize - 1 ? error.size() : errbufsize - 1;
    std::memcpy(errbuf, error.data(), n);
    errbuf[n] = '\0';
  }
  return false;
}
