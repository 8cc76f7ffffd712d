#include "large_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace cli {
namespace {

// How far the heap grows at a time: the region the advice covers. Address
// space only; what is never touched takes no memory.
constexpr size_t kHeapStep = size_t{256} << 20;
// Blocks below this come from the heap (glibc's default maps every block
// from 128 KiB on apart, and those mappings would not take the advice).
constexpr size_t kMappedBlock = size_t{64} << 20;

}  // namespace

void UseLargePages() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator has a heap of its own.
  return;
#endif
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  // One heap for every thread: the scanner's compiler runs on a worker, and
  // an arena of its own would be mapped apart (without the advice), and
  // what it freed would stay there, unused by the main thread.
  if (mallopt(M_ARENA_MAX, 1) == 0 ||
      mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock)) == 0 ||
      mallopt(M_TOP_PAD, static_cast<int>(kHeapStep)) == 0 ||
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapStep)) == 0) {
    return;
  }
  // A block larger than what is left makes the heap grow now, by the step.
  void* block = std::malloc(size_t{1} << 20);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<uintptr_t>(block) & ~static_cast<uintptr_t>(page - 1);
  const auto end = reinterpret_cast<uintptr_t>(sbrk(0));
  std::free(block);
  // Only the step just taken: a block from anywhere else (the heap could
  // not grow and the allocator mapped one) leaves everything as it was.
  if (end > start && end - start <= kHeapStep + (size_t{2} << 20)) {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
}

}  // namespace cli
