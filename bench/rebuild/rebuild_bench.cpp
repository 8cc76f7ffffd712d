// Rebuild cost against the number of nodes.
//
// For 1,000, 10,000 and 100,000 nodes, generated code is rebuilt from its
// first byte with "Debug-mode" off, and the program prints the best time of a
// few runs and the time per node (the thread's processor time, system time
// such as page faults included: on a loaded machine the wall time mostly
// measures the other programs; the best wall time is printed beside it),
// the peak heap that the rebuild adds
// (counted by the global allocator) and the peak per node, and the growth of
// both against the size before it (the goal: at most 15 times the time for 10
// times the nodes). Then the largest function of busybox-static (from the
// real binaries' folder) is rebuilt the same way, after the binary's load and
// initial analysis. The generated code repeats one unit of 13 bytes that makes
// two nodes and three edges:
//
//   inc eax            node
//   jz   L             conditional edge to L
//   jmp  near +0       a chain of two jumps and a no-operation back into
//   jmp  short M       the next unit: a plain edge to its first node
//   int3               (never reached)
//   L: dec eax         node, plain edge to the next unit
//   M: nop
//
// The database is analysed before the clock starts, so that the figures are
// the rebuilder's and not the host's first analysis. The allocator is told to
// keep freed memory (no trimming of the heap, no separate mappings for large
// blocks): otherwise whether a run pays for faulting its pages in again
// depends on which of the previous run's blocks happened to lie at the top of
// the heap, a cost of the allocator's policy that changed the small sizes'
// figures by half. The memory itself is the peak heap column.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "input/open_binary.h"
#include "output/options.h"
#include "rebuild/graph.h"
#include "rebuild/listing.h"

using dravlen::BuildGraph;
using dravlen::ClearRebuildMaps;
using dravlen::EdgeMatrix;
using dravlen::NodeTable;
using dravlen::RebuildCode;
using dravlen::Switches;

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void* Allocate(size_t size) {
  // The size is kept in front of the block so that delete can count it.
  auto* block = static_cast<size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) throw std::bad_alloc();
  *block = size;
  size_t now = live_bytes += size;
  size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void Release(void* p) {
  if (p == nullptr) return;
  auto* block = reinterpret_cast<size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  live_bytes -= *block;
  std::free(block);
}

constexpr ea_t kBase = 0x401000;

std::vector<uint8_t> GenerateCode(size_t nodes) {
  static const uint8_t kUnit[] = {0x40, 0x74, 0x08, 0xE9, 0x00, 0x00, 0x00,
                                  0x00, 0xEB, 0x02, 0xCC, 0x48, 0x90};
  std::vector<uint8_t> code;
  for (size_t n = 0; n + 1 < nodes; n += 2)
    code.insert(code.end(), std::begin(kUnit), std::end(kUnit));
  code.push_back(0xC3);  // the last node
  return code;
}

struct Figures {
  size_t nodes;
  double seconds;  // processor time of the thread
  double wall_seconds;
  size_t peak_bytes;
  size_t listing_bytes;
};

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// The nodes of the graph that a rebuild from start walks.
size_t CountNodes(ea_t start) {
  NodeTable nodes;
  EdgeMatrix matrix;
  BuildGraph(start, start, matrix, nodes);
  ClearRebuildMaps();
  autoWait();
  return nodes.Size();
}

// Rebuilds from start in the open database into path.
Figures Measure(ea_t start, const std::string& path) {
  Figures f{CountNodes(start), 1e9, 1e9, 0, 0};
  // The best of several runs, at least five and at least a second in all, so
  // that a busy machine disturbs the small sizes less.
  double total = 0;
  for (int run = 0; run < 5 || total < 1.0; ++run) {
    unlink(path.c_str());
    size_t before = live_bytes.load();
    peak_bytes = before;
    double c0 = ThreadSeconds();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = RebuildCode(start, path.c_str());
    auto t1 = std::chrono::steady_clock::now();
    double c1 = ThreadSeconds();
    if (!ok) {
      std::fprintf(stderr, "rebuild of %zu nodes from %X failed\n", f.nodes, start);
      std::exit(1);
    }
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    total += seconds;
    f.wall_seconds = std::min(f.wall_seconds, seconds);
    f.seconds = std::min(f.seconds, c1 - c0);
    f.peak_bytes = std::max(f.peak_bytes, peak_bytes.load() - before);
    ClearRebuildMaps();
    // SkipJump's ua_code queues the jumps' successors for the host's analysis
    // again; drain the queue so that it does not pile up from run to run.
    autoWait();
  }
  FILE* out = std::fopen(path.c_str(), "rb");
  if (out != nullptr) {
    std::fseek(out, 0, SEEK_END);
    f.listing_bytes = static_cast<size_t>(std::ftell(out));
    std::fclose(out);
  }
  return f;
}

Figures MeasureGenerated(size_t nodes, const std::string& path) {
  dravhost::NewDatabase();
  std::vector<uint8_t> code = GenerateCode(nodes);
  dravhost::AddSegment(kBase, static_cast<uint32_t>(code.size()), ".text", code);
  ua_code(kBase);
  autoWait();
  Figures f = Measure(kBase, path);
  dravhost::CloseDatabase();
  return f;
}

void Print(const char* what, const Figures& f, const Figures* previous) {
  char time_ratio[16] = "-", memory_ratio[16] = "-";
  if (previous != nullptr) {
    std::snprintf(time_ratio, sizeof time_ratio, "%.1f", f.seconds / previous->seconds);
    std::snprintf(memory_ratio, sizeof memory_ratio, "%.1f",
                  static_cast<double>(f.peak_bytes) / previous->peak_bytes);
  }
  std::printf("%-18s %8zu %10.2f %9.3f %8.2f %14.1f %11.1f %12.1f %8s %9s\n", what, f.nodes,
              f.seconds * 1e3, f.seconds * 1e6 / f.nodes, f.wall_seconds * 1e3,
              f.peak_bytes / 1024.0, static_cast<double>(f.peak_bytes) / f.nodes,
              f.listing_bytes / 1024.0, time_ratio, memory_ratio);
}

}  // namespace

void* operator new(size_t size) {
  return Allocate(size);
}
void* operator new[](size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t) noexcept {
  Release(p);
}

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest value glibc takes
  // Node counts given on the command line replace the three sizes and leave
  // out busybox (to profile one size alone).
  std::vector<size_t> sizes = {1000, 10000, 100000};
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || n < 1 || n > 10000000) {
      std::fprintf(stderr, "usage: %s [NODES...] (1 to 10000000 each)\n", argv[0]);
      return 1;
    }
    sizes.push_back(static_cast<size_t>(n));
  }
  Switches = 0;  // "Debug-mode" and the log off
  char dir[] = "/tmp/rebuild-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/listing.txt";

  std::printf("%-18s %8s %10s %9s %8s %14s %11s %12s %8s %9s\n", "code", "nodes", "time ms",
              "us/node", "wall ms", "peak heap KiB", "bytes/node", "listing KiB", "time x",
              "memory x");
  std::vector<Figures> all;
  all.reserve(sizes.size());
  for (size_t nodes : sizes) {
    all.push_back(MeasureGenerated(nodes, path));
    Print("generated", all.back(), all.size() > 1 ? &all[all.size() - 2] : nullptr);
  }
  if (argc > 1) {
    unlink(path.c_str());
    rmdir(dir);
    return 0;
  }

  // The largest function of a real program.
  const std::string busybox = DRAVLEN_BINARIES_DIR "/busybox-static";
  wb::OpenedBinary opened = wb::OpenBinary(busybox, std::nullopt, false);
  if (!opened.ok) {
    std::fprintf(stderr, "%s (make binaries)\n", opened.error.c_str());
    return 1;
  }
  ea_t largest = BADADDR, size = 0;
  for (const auto& [start, end] : dravhost::Functions()) {
    if (end - start <= size) continue;
    largest = start;
    size = end - start;
  }
  if (largest == BADADDR) {
    std::fprintf(stderr, "%s: no functions found\n", busybox.c_str());
    return 1;
  }
  const Figures f = Measure(largest, path);
  Print("busybox-static", f, nullptr);
  std::printf(
      "(busybox-static: %s at %X, %u bytes; a square byte matrix for 100,000 nodes\n"
      " would take at least %.1f GiB)\n",
      dravhost::FunctionName(largest).c_str(), largest, size, 100000.0 * 100000.0 / (1u << 30));
  dravhost::CloseDatabase();
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
