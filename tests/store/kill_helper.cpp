// Saves a database of one 4 MiB segment again and again, each generation with
// every byte, a comment, a name and a run record set to the generation number,
// and prints the generation on standard output after each save has committed.
// The kill test stops it with SIGKILL at random moments and checks that the
// file then holds one whole generation, at least the last one announced.
//
//   store_kill_helper DATABASE
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "dravhost/database.h"
#include "store/database_file.h"
#include "store/patches.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "first")) {
    std::fprintf(stderr, "usage: store_kill_helper DATABASE [first]\n");
    return 2;
  }
  const std::string path = argv[1];
  const bool first_only = argc == 3;
  constexpr ea_t kBase = 0x400000;
  constexpr uint32_t kSize = 4u << 20;
  wb::store::Project project;
  int generation = 0;
  wb::store::StoreResult loaded =
      first_only ? wb::store::StoreResult{} : wb::store::LoadDatabase(path, &project);
  if (loaded.ok() && !first_only) {
    generation = static_cast<int>(project.runs.size());
  } else {
    dravhost::NewDatabase();
    dravhost::AddSegment(kBase, kSize, ".data", std::vector<uint8_t>(kSize, 0), false);
    project.input.name = "big.bin";
  }
  for (;;) {
    ++generation;
    dravhost::Segment* seg = dravhost::SegmentAt(kBase);
    const std::vector<uint8_t> bytes(seg->bytes.size(), static_cast<uint8_t>(generation));
    seg->bytes.Write(0, bytes.size(), bytes.data());
    std::string text = "generation " + std::to_string(generation);
    set_cmt(kBase, text.c_str(), false);
    dravhost::SetName(kBase + 1, "gen_" + std::to_string(generation));
    wb::store::AddRun(&project, wb::store::NowUtc(), {text}, {kBase});
    wb::store::StoreResult saved = wb::store::SaveDatabase(path, project);
    if (!saved.ok()) {
      std::fprintf(stderr, "%s\n", saved.error.c_str());
      return 1;
    }
    if (first_only) {
      std::printf("saved\n");
      return 0;
    }
    std::printf("%d\n", generation);
    std::fflush(stdout);
  }
}
