// Rebuild cost against the number of nodes.
//
// For 1,000, 10,000 and 100,000 nodes, generated code is rebuilt from its
// first byte with "Debug-mode" off, and the program prints the best time of a
// few runs, the peak heap that the rebuild adds (counted by the global
// allocator), and the growth against the size before it. The code repeats one
// unit of 13 bytes that makes two nodes and three edges:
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
// the rebuilder's and not the host's first analysis.
#include <sys/resource.h>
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
#include "output/options.h"
#include "rebuild/graph.h"
#include "rebuild/listing.h"

using dravlen::ClearRebuildMaps;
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
  double seconds;
  size_t peak_bytes;
  size_t listing_bytes;
};

Figures Measure(size_t nodes, const std::string& path) {
  dravhost::NewDatabase();
  std::vector<uint8_t> code = GenerateCode(nodes);
  dravhost::AddSegment(kBase, static_cast<uint32_t>(code.size()), ".text", code);
  ua_code(kBase);
  autoWait();

  Figures f{nodes, 1e9, 0, 0};
  // The best of several runs, at least three and at least half a second in
  // all, so that a busy machine disturbs the small sizes less.
  double total = 0;
  for (int run = 0; run < 3 || total < 0.5; ++run) {
    unlink(path.c_str());
    size_t before = live_bytes.load();
    peak_bytes = before;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = RebuildCode(kBase, path.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "rebuild of %zu nodes failed\n", nodes);
      std::exit(1);
    }
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    total += seconds;
    f.seconds = std::min(f.seconds, seconds);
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
  dravhost::CloseDatabase();
  return f;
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

int main() {
  Switches = 0;  // "Debug-mode" and the log off
  char dir[] = "/tmp/rebuild-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/listing.txt";

  std::printf("%10s %12s %14s %12s %12s %10s %10s\n", "nodes", "time ms", "peak heap KiB",
              "bytes/node", "listing KiB", "time x", "memory x");
  const Figures* previous = nullptr;
  std::vector<Figures> all;
  all.reserve(3);
  for (size_t nodes : {size_t{1000}, size_t{10000}, size_t{100000}}) {
    all.push_back(Measure(nodes, path));
    const Figures& f = all.back();
    char time_ratio[16] = "-", memory_ratio[16] = "-";
    if (previous != nullptr) {
      std::snprintf(time_ratio, sizeof time_ratio, "%.1f", f.seconds / previous->seconds);
      std::snprintf(memory_ratio, sizeof memory_ratio, "%.1f",
                    static_cast<double>(f.peak_bytes) / previous->peak_bytes);
    }
    std::printf("%10zu %12.2f %14.1f %12.1f %12.1f %10s %10s\n", f.nodes, f.seconds * 1e3,
                f.peak_bytes / 1024.0, static_cast<double>(f.peak_bytes) / f.nodes,
                f.listing_bytes / 1024.0, time_ratio, memory_ratio);
    previous = &f;
  }
  std::printf("(a square byte matrix for 100,000 nodes would take at least %.1f GiB)\n",
              100000.0 * 100000.0 / (1u << 30));
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
