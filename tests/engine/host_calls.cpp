// Stands in front of a few kernel functions to record the calls the engine
// makes, then forwards each to the kernel's own definition.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <new>

#include "host/callui.h"

#include "engine_fixture.h"

namespace dravlen::enginetest {
HostCalls& Calls() {
  static HostCalls calls;
  return calls;
}
long g_allocations = 0;
long g_failCountdown = 0;
long Allocations() {
  return g_allocations;
}
void FailAllocation(long n) {
  g_failCountdown = n;
}
}  // namespace dravlen::enginetest

// Counts every allocation, so a test can show that a failing trial makes
// none, and fails the one a test asks for.
void* operator new(size_t size) {
  ++dravlen::enginetest::g_allocations;
  if (dravlen::enginetest::g_failCountdown > 0 && --dravlen::enginetest::g_failCountdown == 0)
    throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

void do_unknown_range(ea_t ea, size_t size, int flags) {
  static auto real = Next<void (*)(ea_t, size_t, int)>("_Z16do_unknown_rangejmi");
  auto& walk = dravlen::enginetest::Calls().walk;
  if (walk.empty() || walk.back() != ea) walk.push_back(ea);
  real(ea, size, flags);
}

uint8_t get_byte(ea_t ea) {
  static auto real = Next<uint8_t (*)(ea_t)>("_Z8get_bytej");
  ++dravlen::enginetest::Calls().get_byte;
  return real(ea);
}

size_t get_many_bytes(ea_t ea, void* buf, size_t size) {
  static auto real = Next<size_t (*)(ea_t, void*, size_t)>("_Z14get_many_bytesjPvm");
  ++dravlen::enginetest::Calls().get_many_bytes;
  return real(ea, buf, size);
}

bool calcexpr_long(ea_t where, const char* line, sval_t* result, char* errbuf, size_t errbufsize) {
  static auto real =
      Next<bool (*)(ea_t, const char*, sval_t*, char*, size_t)>("_Z13calcexpr_longjPKcPiPcm");
  ++dravlen::enginetest::Calls().calcexpr;
  return real(where, line, result, errbuf, errbufsize);
}

// The module's callui requests, forwarded with their arguments; the batched
// Cancel poll is answered here when a test asks for it.
callui_t callui(int what, ...) {
  using Real = callui_t (*)(int, ...);
  static auto real = Next<Real>("_Z6calluiiz");
  va_list va;
  va_start(va, what);
  callui_t answer = 0;
  switch (what) {
    case ui_wasbreak_n: {
      long count = va_arg(va, long);
      ++dravlen::enginetest::Calls().batches;
      if (!dravlen::enginetest::Calls().answer_batch) break;
      answer = count;
      for (long k = 1; k <= count; ++k) {
        if (real(ui_wasbreak) != 0) {
          answer = -k;
          break;
        }
      }
      break;
    }
    case ui_wasbreak_n_msg: {
      long count = va_arg(va, long);
      const char* line = va_arg(va, const char*);
      ++dravlen::enginetest::Calls().batches;
      ++dravlen::enginetest::Calls().line_batches;
      if (!dravlen::enginetest::Calls().answer_batch || !dravlen::enginetest::Calls().answer_lines)
        break;
      // The kernel's own answer: its user interface's polls, then the line.
      answer = real(what, count, line);
      break;
    }
    case ui_msg:
    case ui_form: {
      const char* text = va_arg(va, const char*);
      va_list* args = va_arg(va, va_list*);
      answer = real(what, text, args);
      break;
    }
    case ui_mbox: {
      int kind = va_arg(va, int);
      if (kind == mbox_hide) {
        answer = real(what, kind);
      } else {
        const char* text = va_arg(va, const char*);
        va_list* args = va_arg(va, va_list*);
        answer = real(what, kind, text, args);
      }
      break;
    }
    case ui_readsel: {
      ea_t* start = va_arg(va, ea_t*);
      ea_t* end = va_arg(va, ea_t*);
      answer = real(what, start, end);
      break;
    }
    case ui_screenea: {
      ea_t* ea = va_arg(va, ea_t*);
      answer = real(what, ea);
      break;
    }
    default:
      answer = real(what);
      break;
  }
  va_end(va);
  return answer;
}

#if defined(__SANITIZE_ADDRESS__)
// Hyperscan (an uninstrumented Debian library) sorts with libstdc++'s
// temporary buffers while it compiles; the sanitizer takes their nothrow new
// and the delete that frees them for a mismatched pair, wrongly. Every other
// check stays on.
extern "C" const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0";
}
#endif
