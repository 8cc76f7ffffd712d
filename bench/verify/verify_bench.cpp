// Verification by emulation over many patches: copies of a small function
// with its junk cleaned (push/pop and a dead store into nops, an opposite
// jump pair into jmp + nops), three patches per copy, all verified. The
// figure to read is the time per 100 patches. Figures only; nothing here is
// a test.
#include <benchmark/benchmark.h>

#include "dravhost/database.h"
#include "verify/attribution.h"
#include "verify/verifier.h"

namespace {

constexpr ea_t kBase = 0x8049000;

// push ebp / mov ebp, esp / push ecx / pop ecx / mov eax, 1234h /
// mov eax, [ebp+8] / add eax, ecx / jz +3 / jnz +1 / db E8 / inc eax /
// pop ebp / ret
const std::vector<uint8_t> kBefore = {0x55, 0x89, 0xE5, 0x51, 0x59, 0xB8, 0x34, 0x12,
                                      0x00, 0x00, 0x8B, 0x45, 0x08, 0x01, 0xC8, 0x74,
                                      0x03, 0x75, 0x01, 0xE8, 0x40, 0x5D, 0xC3};
const std::vector<uint8_t> kAfter = {0x55, 0x89, 0xE5, 0x90, 0x90, 0x90, 0x90, 0x90,
                                     0x90, 0x90, 0x8B, 0x45, 0x08, 0x01, 0xC8, 0xEB,
                                     0x03, 0x90, 0x90, 0x90, 0x40, 0x5D, 0xC3};

std::vector<wb::verify::Patch> MakeDatabase(int copies) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < copies; ++i) bytes.insert(bytes.end(), kBefore.begin(), kBefore.end());
  dravhost::NewDatabase();
  dravhost::AddSegment(kBase, static_cast<uint32_t>(bytes.size()), ".text", bytes);
  for (int i = 0; i < copies; ++i) {
    const ea_t at = kBase + static_cast<ea_t>(i * kBefore.size());
    dravhost::AddEntryPoint(at);
  }
  autoWait();
  for (int i = 0; i < copies; ++i) {
    for (size_t k = 0; k < kAfter.size(); ++k) {
      put_byte(kBase + static_cast<ea_t>(i * kBefore.size() + k), kAfter[k]);
    }
  }
  return wb::verify::PatchesOf({});
}

void BM_VerifyPatches(benchmark::State& state) {
  const std::vector<wb::verify::Patch> patches = MakeDatabase(static_cast<int>(state.range(0)));
  wb::verify::Options options;
  options.states = static_cast<int>(state.range(1));
  size_t verified = 0;
  for (auto _ : state) {
    verified = 0;
    for (const wb::verify::PatchResult& r : wb::verify::VerifyPatches(patches, options)) {
      verified += r.verdict == wb::verify::Verdict::Verified;
    }
  }
  state.counters["patches"] = static_cast<double>(patches.size());
  state.counters["verified"] = static_cast<double>(verified);
  state.counters["s_per_100_patches"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(patches.size()) / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifyPatches)
    ->Args({100, 64})
    ->Args({1000, 64})
    ->Args({100, 256})
    ->Unit(benchmark::kMillisecond);

}  // namespace
