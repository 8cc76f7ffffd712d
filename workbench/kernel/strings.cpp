// The installation folder and the bounded string operations.
#include <cstdio>
#include <cstring>
#include <string>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "kernel_state.h"

namespace dravhost {

void SetInstallDir(const std::string& dir) {
  detail::Db().install_dir = dir;
}

}  // namespace dravhost

// The answer stays valid until the next call, as the host's does.
const char* idadir(const char* subdir) {
  static std::string answer;
  const std::string& dir = dravhost::detail::Db().install_dir;
  answer = dir.empty() ? "." : dir;
  if (subdir && *subdir) answer += "/" + std::string(subdir);
  return answer.c_str();
}

char* qstrncpy(char* dst, const char* src, size_t dstsize) {
  if (!dst || dstsize == 0) return dst;
  if (!src) src = "";
  size_t n = strnlen(src, dstsize - 1);
  // memmove: the host allows a source inside the destination.
  memmove(dst, src, n);
  dst[n] = '\0';
  return dst;
}

char* qstrncat(char* dst, const char* src, size_t dstsize) {
  if (!dst || dstsize == 0) return dst;
  size_t used = strnlen(dst, dstsize);
  if (used == dstsize) {
    // Not terminated within its size: terminate it, append nothing.
    dst[dstsize - 1] = '\0';
    return dst;
  }
  if (!src) return dst;
  size_t n = strnlen(src, dstsize - 1 - used);
  memmove(dst + used, src, n);
  dst[used + n] = '\0';
  return dst;
}

// Returns the number of characters stored, without the terminator.
int qvsnprintf(char* buf, size_t n, const char* format, va_list va) {
  if (!buf || n == 0) return 0;
  if (!format) {
    buf[0] = '\0';
    return 0;
  }
  int wanted = vsnprintf(buf, n, format, va);
  if (wanted < 0) {
    buf[0] = '\0';
    return -1;
  }
  return static_cast<size_t>(wanted) < n ? wanted : static_cast<int>(n - 1);
}

int qsnprintf(char* buf, size_t n, const char* format, ...) {
  va_list va;
  va_start(va, format);
  int result = qvsnprintf(buf, n, format, va);
  va_end(va);
  return result;
}
