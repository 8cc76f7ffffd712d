// The patch list: bytes whose current value differs from the original.
#include "store/patches.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "dravhost/database.h"

namespace wb::store {
namespace {

using Bytes = dravhost::PagedArray<uint8_t>;

// Names each run record whose sorted changed addresses hold any byte of the patch. lower_bound
// finds the first changed address at or past p.start, and the run counts only when that address is
// below p.end(). For example, a patch over 0x401005 to 0x401008 and a run that changed {0x401000,
// 0x401006}: the search lands on 0x401006, which is below 0x401008, so the run is named. Ids
// follow the order of project->runs.
void Attribute(std::vector<PatchRun>* patches, const Project* project) {
  if (!project) return;
  for (PatchRun& p : *patches) {
    for (const RunRecord& r : project->runs) {
      auto it = std::lower_bound(r.changed.begin(), r.changed.end(), p.start);
      if (it != r.changed.end() && *it < p.end()) p.run_ids.push_back(r.id);
    }
  }
}

// Gives two hex digits per byte, with a space before each byte but the first, so buf needs room
// for " XX" and its terminator; an empty vector gives "".
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

// Appends the runs of entries in [first, last) where now differs from then,
// looking only at the pages the two arrays do not share. A run never crosses
// a segment border (each call is one segment).
void AppendDifferences(ea_t base, const Bytes& then, const Bytes& now, size_t first, size_t last,
                       std::vector<PatchRun>* runs) {
  // Set while the previous entry differed, so that the next differing byte extends runs->back()
  // instead of opening a new run; any equal byte or skipped page clears it.
  bool joined = false;
  size_t i = first;
  while (i < last) {
    const size_t k = i >> Bytes::kPageBits;
    // The end of page k, clipped to last, so that a range ending inside a page stops there.
    const size_t page_end = std::min(last, (k + 1) << Bytes::kPageBits);
    // Only pages that are not shared are read byte by byte.
    if (now.page_same(then, k)) {
      joined = false;
      i = page_end;
      continue;
    }
    for (; i < page_end; ++i) {
      const uint8_t was = then.get(i), is = now.get(i);
      if (was == is) {
        joined = false;
        continue;
      }
      // i counts from the segment start, so base + i is the byte's address.
      if (!joined) runs->push_back({base + static_cast<ea_t>(i), {}, {}, {}});
      joined = true;
      runs->back().old_bytes.push_back(was);
      runs->back().new_bytes.push_back(is);
    }
  }
}

}  // namespace

std::vector<PatchRun> ListPatches(const Project* project) {
  // Passing 0 and BADADDR as the range takes in every segment.
  return ListPatches(0, BADADDR, project);
}

std::vector<PatchRun> ListPatches(ea_t start, ea_t end, const Project* project) {
  std::vector<PatchRun> runs;
  for (const dravhost::Segment& s : dravhost::Segments()) {
    // Segments outside [start, end) are skipped, and the others are clipped to it. For example, a
    // segment from 0x401000 to 0x402000 with the range 0x401800 to 0x403000 compares entries 0x800
    // to 0x1000.
    if (end <= s.start || start >= s.end) continue;
    const ea_t from = std::max(start, s.start), to = std::min(end, s.end);
    AppendDifferences(s.start, s.original, s.bytes, from - s.start, to - s.start, &runs);
  }
  Attribute(&runs, project);
  return runs;
}

size_t RevertRange(ea_t start, ea_t end) {
  // An end of 0 stands for the single byte at start.
  if (end == 0) end = start + 1;
  size_t reverted = 0;
  // No project is passed because reverting needs no attribution.
  for (const PatchRun& p : ListPatches(start, end)) {
    for (size_t i = 0; i < p.old_bytes.size(); ++i) {
      // Counts only the bytes for which put_byte returns true.
      if (put_byte(p.start + static_cast<ea_t>(i), p.old_bytes[i])) ++reverted;
    }
  }
  return reverted;
}

size_t RevertAll() {
  return RevertRange(0, BADADDR);
}

// Keeps each segment's byte array with its start; ChangesSince finds the segments again by that
// start.
ByteSnapshot TakeSnapshot() {
  ByteSnapshot snapshot;
  for (const dravhost::Segment& s : dravhost::Segments())
    snapshot.parts.push_back({s.start, s.bytes});
  return snapshot;
}

std::vector<PatchRun> ChangesSince(const ByteSnapshot& before) {
  std::vector<PatchRun> runs;
  for (const ByteSnapshot::Part& part : before.parts) {
    const dravhost::Segment* s = dravhost::SegmentAt(part.start);
    // A part whose segment is gone, starts elsewhere or changed size is skipped, so none of its
    // changes are reported.
    if (!s || s->start != part.start || s->bytes.size() != part.bytes.size()) continue;
    AppendDifferences(s->start, part.bytes, s->bytes, 0, s->bytes.size(), &runs);
  }
  return runs;
}

std::vector<ea_t> ChangedSince(const ByteSnapshot& before) {
  std::vector<ea_t> out;
  for (const PatchRun& p : ChangesSince(before)) {
    // Expands each run into one address per changed byte.
    for (size_t i = 0; i < p.new_bytes.size(); ++i) out.push_back(p.start + static_cast<ea_t>(i));
  }
  return out;
}

int64_t AddRun(Project* project, const std::string& time, const std::vector<std::string>& answers,
               const std::vector<ea_t>& changed, const std::string& outcome, HitList hits) {
  RunRecord r;
  // The new id is one past the last record's, and 1 for an empty project; this relies on the last
  // record holding the largest id.
  r.id = project->runs.empty() ? 1 : project->runs.back().id + 1;
  r.time = time;
  r.answers = answers;
  r.changed = changed;
  r.outcome = outcome;
  // Sorted without repeats, because Attribute searches changed with lower_bound.
  std::sort(r.changed.begin(), r.changed.end());
  r.changed.erase(std::unique(r.changed.begin(), r.changed.end()), r.changed.end());
  r.hits = std::move(hits);
  project->runs.push_back(std::move(r));
  return project->runs.back().id;
}

std::string NowUtc() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[32];
  // The format gives 19 characters, which fit in buf.
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string DescribePatches(const std::vector<PatchRun>& patches, const Project* project) {
  // named collects run ids from every patch line, plus every run with an outcome; once sorted and
  // deduplicated, each run gets one line, in id order.
  std::string out = patches.empty() ? "No patches.\n" : "";
  std::vector<int64_t> named;
  char head[64];
  for (const PatchRun& p : patches) {
    // %08X pads the address to at least eight digits, and a single byte takes "byte".
    std::snprintf(head, sizeof head, "%08X  %zu byte%s  ", p.start, p.new_bytes.size(),
                  p.new_bytes.size() == 1 ? "" : "s");
    out += head;
    out += HexBytes(p.old_bytes) + " -> " + HexBytes(p.new_bytes);
    for (size_t i = 0; i < p.run_ids.size(); ++i) {
      // The first id follows "   run ", and each later one follows ", ".
      out += (i ? ", " : "   run ") + std::to_string(p.run_ids[i]);
      named.push_back(p.run_ids[i]);
    }
    out += "\n";
  }
  // Each run that made a patch, once, with its time and the form's answers;
  // a run that was stopped is named too, patches or not, with where it stopped.
  if (project) {
    for (const RunRecord& r : project->runs) {
      if (!r.outcome.empty()) named.push_back(r.id);
    }
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (int64_t id : named) {
    // Without a project there are no records to print.
    if (!project) break;
    for (const RunRecord& r : project->runs) {
      if (r.id != id) continue;
      out += "run " + std::to_string(id) + ": " + r.time;
      // The answers follow the time: ": " before the first answer and ", " between the rest.
      for (size_t i = 0; i < r.answers.size(); ++i) out += (i ? ", " : ": ") + r.answers[i];
      if (!r.outcome.empty()) out += "; " + r.outcome;
      out += "\n";
    }
  }
  return out;
}

}  // namespace wb::store
