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
// The block whose allocation makes the heap grow.
constexpr size_t kGrowingBlock = size_t{1} << 20;
// The size of a huge page on x86-64.
constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

// A huge page is given to an aligned 2 MiB wholly inside the advised region
// and not touched before, and the heap begins wherever the kernel put it:
// up to the first such 2 MiB it stays in 4 KiB pages. A command that
// allocates little (an open of a saved database: a few hundred KiB) did all
// its work there, one page fault per page (60 of them). So the allocator
// hands out memory from that 2 MiB on: the space below it is taken by one
// block that is kept and never touched, which costs address space but no
// memory. block is the one that made the heap grow, freed again (the
// allocator's free top begins with it again); its end was touched before
// the advice, when the allocator wrote the header there.
void SkipToLargePage(uintptr_t block) {
  const uintptr_t touched = block + kGrowingBlock + 16;
  const uintptr_t boundary = (touched + kLargePage - 1) & ~(kLargePage - 1);
  // A block's 16-byte header lies before it, and the last 8 bytes of a
  // block are the next header's: a request of this size from the top ends
  // exactly at the boundary.
  void* filler = std::malloc(boundary - block + 8);
  if (filler == nullptr) return;
  if (reinterpret_cast<uintptr_t>(filler) != block) {
    // Not carved from the top (a free block fitted): nothing is skipped.
    std::free(filler);
    return;
  }
  static void* const kept = filler;
  (void)kept;
}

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
  void* block = std::malloc(kGrowingBlock);
  if (block == nullptr) return;
  const auto at = reinterpret_cast<uintptr_t>(block);
  const auto start = at & ~static_cast<uintptr_t>(page - 1);
  const auto end = reinterpret_cast<uintptr_t>(sbrk(0));
  std::free(block);
  // Only the step just taken: a block from anywhere else (the heap could
  // not grow and the allocator mapped one) leaves everything as it was.
  if (end > start && end - start <= kHeapStep + (size_t{2} << 20)) {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    SkipToLargePage(at);
  }
}

}  // namespace cli
