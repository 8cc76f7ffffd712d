// Fuzzes calcexpr_long: no input may crash or hang it, every failure leaves a
// terminated one-line message and the result untouched, and a valid
// expression keeps its value when it is put in parentheses or negated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/kernel.h"

namespace {

constexpr sval_t kUntouched = 0x5A5A5A5A;

struct Outcome {
  bool ok;
  sval_t value;
  std::string error;
};

Outcome Evaluate(const std::string& text) {
  char errbuf[4096];
  std::memset(errbuf, 'x', sizeof errbuf);
  sval_t value = kUntouched;
  bool ok = calcexpr_long(BADADDR, text.c_str(), &value, errbuf, sizeof errbuf);
  if (ok) return {true, value, ""};
  if (value != kUntouched) std::abort();
  if (std::memchr(errbuf, '\0', sizeof errbuf) == nullptr) std::abort();
  std::string error(errbuf);
  if (error.empty() || error.back() != '\n') std::abort();
  return {false, 0, error};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // calcexpr_long reads a zero-terminated text: it ends at the first zero byte.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));
  Outcome plain = Evaluate(text);
  if (!plain.ok) return 0;

  // One more level of nesting may only run into the nesting limit.
  Outcome wrapped = Evaluate("(" + text + ")");
  if (wrapped.ok ? wrapped.value != plain.value : wrapped.error != "Expression too complex\n") {
    std::abort();
  }
  Outcome negated = Evaluate("-(" + text + ")");
  if (negated.ok &&
      static_cast<uint32_t>(negated.value) != 0u - static_cast<uint32_t>(plain.value)) {
    std::abort();
  }
  return 0;
}
