// The database file and the exports on a database of realistic size: saving
// a 16 MiB segment into a new file and after a small change, loading it,
// listing its patches, and writing the listing of 64 KiB of code; opening
// and saving one that holds ten large runs. Figures only; nothing here is a
// test.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "export/listing.h"
#include "store/database_file.h"
#include "store/patches.h"

namespace {

constexpr ea_t kBase = 0x400000;

// A segment of size bytes of code-like filler (push/pop/mov/nop/ret), analysed
// for the first analysed bytes, with one patch every 4 KiB.
void MakeDatabase(uint32_t size, uint32_t analysed) {
  static const uint8_t kCode[] = {0x55, 0x89, 0xE5, 0x50, 0x58, 0x90, 0xB8, 0x01,
                                  0x00, 0x00, 0x00, 0x5D, 0xC3, 0x90, 0x90, 0x90};
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = kCode[i % sizeof kCode];
  dravhost::NewDatabase();
  dravhost::AddSegment(kBase, size, ".text", bytes);
  for (uint32_t at = 0; at < analysed; at += sizeof kCode) {
    ua_code(kBase + at);
  }
  autoWait();
  for (uint32_t at = 0; at < size; at += 4096) put_byte(kBase + at, 0xCC);
}

std::string TempPath() {
  char tmpl[] = "/tmp/dravlen-bench-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  unlink(tmpl);
  return tmpl;
}

void BM_SaveDatabase(benchmark::State& state) {
  uint32_t size = static_cast<uint32_t>(state.range(0)) << 20;
  MakeDatabase(size, 1 << 20);
  wb::store::Project project;
  std::string path = TempPath();
  for (auto _ : state) {
    state.PauseTiming();
    unlink(path.c_str());  // a new file every time: everything is written
    state.ResumeTiming();
    wb::store::StoreResult r = wb::store::SaveDatabase(path, project);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  unlink(path.c_str());
}
BENCHMARK(BM_SaveDatabase)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// The usual save: the file holds the last state and a run changed a few bytes.
void BM_SaveAfterSmallChange(benchmark::State& state) {
  uint32_t size = static_cast<uint32_t>(state.range(0)) << 20;
  MakeDatabase(size, 1 << 20);
  wb::store::Project project;
  std::string path = TempPath();
  wb::store::SaveDatabase(path, project);
  uint8_t value = 0;
  for (auto _ : state) {
    for (ea_t ea = kBase + 0x1000; ea < kBase + 0x1010; ++ea) put_byte(ea, ++value);
    wb::store::StoreResult r = wb::store::SaveDatabase(path, project);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
  }
  unlink(path.c_str());
}
BENCHMARK(BM_SaveAfterSmallChange)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_LoadDatabase(benchmark::State& state) {
  uint32_t size = static_cast<uint32_t>(state.range(0)) << 20;
  MakeDatabase(size, 1 << 20);
  wb::store::Project project;
  std::string path = TempPath();
  wb::store::SaveDatabase(path, project);
  for (auto _ : state) {
    wb::store::StoreResult r = wb::store::LoadDatabase(path, &project);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  unlink(path.c_str());
}
BENCHMARK(BM_LoadDatabase)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// The open of a command: chunks read and checked when first used, then
// every byte read once (a whole run over the input).
void BM_LoadDatabaseWhenUsed(benchmark::State& state) {
  uint32_t size = static_cast<uint32_t>(state.range(0)) << 20;
  MakeDatabase(size, 1 << 20);
  wb::store::Project project;
  std::string path = TempPath();
  wb::store::SaveDatabase(path, project);
  std::vector<uint8_t> bytes(size);
  for (auto _ : state) {
    wb::store::StoreResult r = wb::store::LoadDatabase(path, &project, wb::store::Check::WhenUsed);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    if (state.range(1)) get_many_bytes(kBase, bytes.data(), size);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  unlink(path.c_str());
}
BENCHMARK(BM_LoadDatabaseWhenUsed)
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({16, 1})
    ->ArgNames({"MiB", "read"})
    ->Unit(benchmark::kMillisecond);

// A database used many times: 16 MiB with runs of a range run at 1,000
// patterns stored (each about 300,000 hits, about a megabyte compressed).
// Made once, and copied for each iteration.
constexpr int kStoredRuns = 10;
const std::string& DatabaseWithRuns() {
  static const std::string path = [] {
    MakeDatabase(16 << 20, 1 << 20);
    wb::store::Project project;
    uint32_t seed = 1;
    for (int run = 0; run < kStoredRuns; ++run) {
      wb::store::HitList hits;
      ea_t ea = kBase;
      for (int i = 0; i < 300000; ++i) {
        seed = seed * 1103515245 + 12345;
        ea += 1 + (seed >> 16) % 100;
        hits.Add("pattern-" + std::to_string((seed >> 8) % 1000), ea);
      }
      wb::store::AddRun(&project, "2026-12-15 11:00:00", {"Mode=At range"}, {}, "",
                        std::move(hits));
    }
    const std::string made = TempPath();
    wb::store::SaveDatabase(made, project);
    return made;
  }();
  return path;
}

// Opening it as a command does (chunks, cross-references and hit lists
// read when used), and saving it after a new run changed 16 bytes.
void BM_DatabaseWithStoredRuns(benchmark::State& state) {
  const std::string& made = DatabaseWithRuns();
  const std::string path = TempPath();
  const bool save = state.range(0) != 0;
  uint8_t value = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(made, path, std::filesystem::copy_options::overwrite_existing);
    if (!save) state.ResumeTiming();
    wb::store::Project project;
    wb::store::StoreResult r = wb::store::LoadDatabase(path, &project, wb::store::Check::WhenUsed);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    if (!save) continue;
    std::vector<ea_t> changed;
    for (ea_t ea = kBase + 0x1000; ea < kBase + 0x1010; ++ea) {
      put_byte(ea, ++value);
      changed.push_back(ea);
    }
    wb::store::HitList hits;
    hits.Add("pattern-0", kBase + 0x1000, changed);
    wb::store::AddRun(&project, "2026-12-15 11:05:00", {"Mode=At address"}, changed, "",
                      std::move(hits));
    state.ResumeTiming();
    r = wb::store::SaveDatabase(path, project);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
  }
  unlink(path.c_str());
}
BENCHMARK(BM_DatabaseWithStoredRuns)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"save"})
    ->Unit(benchmark::kMillisecond);

void BM_ListPatches(benchmark::State& state) {
  MakeDatabase(16 << 20, 0);
  for (auto _ : state) benchmark::DoNotOptimize(wb::store::ListPatches());
  state.SetBytesProcessed(int64_t(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_ListPatches)->Unit(benchmark::kMillisecond);

void BM_Listing(benchmark::State& state) {
  MakeDatabase(64 << 10, 64 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(wb::exporter::RenderListing());
  state.SetBytesProcessed(int64_t(state.iterations()) * (64 << 10));
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond);

}  // namespace
