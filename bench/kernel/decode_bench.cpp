// Linear-sweep decoding: ua_ana0 through the kernel against bare Zydis.
//
// Input: the .text section of a 64-bit system binary (bash, or this program
// itself when bash is missing), loaded as one segment and decoded as 32-bit
// code. There are no 32-bit binaries on the build machines; 64-bit code read
// in 32-bit mode is still the opcode mix compilers produce (REX bytes become
// inc/dec, which only makes the instructions shorter), so the decoder sees
// realistic work. Both sweeps step over bytes that do not decode one at a
// time, so they visit the same addresses.
//
// Prints both throughputs, then the ratio kernel / bare Zydis measured in
// alternating rounds (goal: at least 0.80).
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <elf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "host/kernel.h"

namespace {

constexpr ea_t kBase = 0x401000;

std::vector<uint8_t> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
    if (at + sizeof sh <= file.size()) std::memcpy(&sh, file.data() + at, sizeof sh);
    return sh;
  };
  Elf64_Shdr names = section(eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    size_t name_at = names.sh_offset + sh.sh_name;
    if (name_at + 6 > file.size() ||
        std::strcmp(reinterpret_cast<const char*>(&file[name_at]), ".text"))
      continue;
    if (sh.sh_offset + sh.sh_size > file.size()) return {};
    return {file.begin() + sh.sh_offset, file.begin() + sh.sh_offset + sh.sh_size};
  }
  return {};
}

const std::vector<uint8_t>& Code() {
  static const std::vector<uint8_t> code = [] {
    for (const char* path : {"/usr/bin/bash", "/bin/bash", "/proc/self/exe"}) {
      auto text = ReadText(path);
      if (!text.empty()) {
        std::fprintf(stderr, "input: .text of %s, %zu bytes\n", path, text.size());
        return text;
      }
    }
    return std::vector<uint8_t>(1 << 20, 0x90);
  }();
  return code;
}

void OpenDatabase() {
  static bool open = false;
  if (open) return;
  dravhost::NewDatabase();
  dravhost::AddSegment(kBase, static_cast<uint32_t>(Code().size()), ".text", Code());
  open = true;
}

size_t SweepKernel() {
  size_t count = 0;
  ea_t end = kBase + static_cast<ea_t>(Code().size());
  for (ea_t ea = kBase; ea < end;) {
    int length = ua_ana0(ea);
    ea += length > 0 ? length : 1;
    ++count;
  }
  return count;
}

size_t SweepZydis() {
  static const ZydisDecoder decoder = [] {
    ZydisDecoder d;
    ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    return d;
  }();
  const auto& code = Code();
  size_t count = 0;
  for (size_t off = 0; off < code.size();) {
    ZydisDecoderContext context;
    ZydisDecodedInstruction insn;
    size_t length = 1;
    if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, &context, code.data() + off,
                                                   code.size() - off, &insn))) {
      length = insn.length;
    }
    off += length;
    ++count;
  }
  return count;
}

void BM_KernelSweep(benchmark::State& state) {
  OpenDatabase();
  size_t count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(count = SweepKernel());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Code().size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
}
BENCHMARK(BM_KernelSweep)->Unit(benchmark::kMillisecond);

void BM_ZydisSweep(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(count = SweepZydis());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Code().size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
}
BENCHMARK(BM_ZydisSweep)->Unit(benchmark::kMillisecond);

template <typename F>
double Seconds(F sweep) {
  auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(sweep());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of several alternating rounds, so that both sweeps see the same
// machine load.
void PrintRatio() {
  OpenDatabase();
  if (SweepKernel() != SweepZydis()) std::printf("warning: the sweeps visited different counts\n");
  double kernel = 1e9, zydis = 1e9;
  for (int round = 0; round < 15; ++round) {
    kernel = std::min(kernel, Seconds(SweepKernel));
    zydis = std::min(zydis, Seconds(SweepZydis));
  }
  double mb = Code().size() / 1e6;
  std::printf("kernel ua_ana0: %.1f MB/s, bare Zydis: %.1f MB/s, ratio kernel/Zydis: %.2f\n",
              mb / kernel, mb / zydis, zydis / kernel);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatio();
  return 0;
}
