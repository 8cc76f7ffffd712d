#include "process_end.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "plugin_host.h"

namespace cli {
namespace {

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace

void EndProcess(int code) {
  if (kSanitized || ModuleStaysLoaded()) std::exit(code);
  // The standard streams write through stdio; flushing them first keeps
  // their order should one ever gather text of its own.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace cli
