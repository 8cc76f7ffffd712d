// Patches: every byte of the database whose value differs from its original
// (the value it was loaded with). They are listed in runs of consecutive
// bytes, reverted to their originals, and attributed to the module's runs.
//
// Recording a run (the front end around one call of the module):
//   ByteSnapshot before = TakeSnapshot();
//   ... run the module ...
//   AddRun(&project, NowUtc(), answers, ChangedSince(before));
// A dry run prints DescribeChanges(ChangesSince(before)) and saves nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravhost/paged_array.h"
#include "host/kernel.h"
#include "store/database_file.h"

namespace wb::store {

// A run of consecutive changed bytes.
struct PatchRun {
  ea_t start = 0;
  std::vector<uint8_t> old_bytes;  // originals (or, for ChangesSince, the values before)
  std::vector<uint8_t> new_bytes;  // current values
  std::vector<int64_t> run_ids;    // module runs that changed any byte here, ascending
  ea_t end() const { return start + static_cast<ea_t>(new_bytes.size()); }
};

// Every byte whose current value differs from its original, ascending, cut
// into runs at gaps and segment borders. With project, run_ids name the runs
// whose recorded changes touch the bytes (the last run to change a byte is the
// one that made its current value).
std::vector<PatchRun> ListPatches(const Project* project = nullptr);
std::vector<PatchRun> ListPatches(ea_t start, ea_t end, const Project* project = nullptr);

// Puts the original values back into [start, end) (end excluded; end 0 means
// start + 1). Only bytes change: comments, hidden bits and items stay as they
// are. Returns the number of bytes that changed back.
size_t RevertRange(ea_t start, ea_t end);
size_t RevertAll();

// The current values of every byte of every segment, to see what a run
// changed. Taking one costs next to nothing: it shares the kernel's pages
// until the run writes to them.
struct ByteSnapshot {
  struct Part {
    ea_t start = 0;
    dravhost::PagedArray<uint8_t> bytes;
  };
  std::vector<Part> parts;
};
ByteSnapshot TakeSnapshot();
// The bytes that now differ from the snapshot, as runs (old = value in the snapshot).
std::vector<PatchRun> ChangesSince(const ByteSnapshot& before);
// Their addresses, ascending.
std::vector<ea_t> ChangedSince(const ByteSnapshot& before);

// Appends a run record (id = last id + 1) and returns its id.
// outcome: empty for a run that ran to its end (RunRecord::outcome); hits:
// its "found" messages with the bytes each match wrote.
int64_t AddRun(Project* project, const std::string& time, const std::vector<std::string>& answers,
               const std::vector<ea_t>& changed, const std::string& outcome = "",
               HitList hits = {});
// The current time, UTC, as RunRecord::time holds it.
std::string NowUtc();

// Text for the patches command: one line per run of bytes, then one line for
// each module run named there or that did not run to its end, and "No
// patches.\n" when the list is empty:
//   00401005  3 bytes  EB 01 E8 -> 90 90 90   run 1, 2
//   run 1: 2026-12-14 18:40:05: At range, Reanalyse code=on, ...
//   run 2: 2026-12-14 18:41:00: At range, ...; cancelled at 401200 after 512 addresses
std::string DescribePatches(const std::vector<PatchRun>& patches, const Project* project);

}  // namespace wb::store
