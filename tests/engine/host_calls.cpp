// Stands in front of a few kernel functions to record the calls the engine
// makes, then forwards each to the kernel's own definition.
#include <dlfcn.h>

#include "engine_fixture.h"

namespace enginetest {
HostCalls& Calls() {
  static HostCalls calls;
  return calls;
}
}  // namespace enginetest

namespace {
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

void do_unknown_range(ea_t ea, size_t size, int flags) {
  static auto real = Next<void (*)(ea_t, size_t, int)>("_Z16do_unknown_rangejmi");
  auto& walk = enginetest::Calls().walk;
  if (walk.empty() || walk.back() != ea) walk.push_back(ea);
  real(ea, size, flags);
}

uint8_t get_byte(ea_t ea) {
  static auto real = Next<uint8_t (*)(ea_t)>("_Z8get_bytej");
  ++enginetest::Calls().get_byte;
  return real(ea);
}
