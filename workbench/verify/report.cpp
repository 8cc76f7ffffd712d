/*
 * Builds per-pattern counts from the patch results and the hit list, and renders them as a
 * fixed-width table plus one line per patch that was not verified. Summarise merges both sources
 * into a map keyed by pattern name, so rows come out sorted by name. A pattern with hits but no
 * patches, or patches but no hits, still gets a row.
 */
#include "verify/report.h"

#include <fmt/format.h>

#include <map>

namespace wb::verify {
namespace {

// Gives the empty pattern a visible label so its table cell and detail lines are not blank.
std::string Shown(const std::string& pattern) {
  return pattern.empty() ? "(no pattern)" : pattern;
}

}  // namespace

std::vector<PatternSummary> Summarise(const std::vector<PatchResult>& results,
                                      const store::HitList& hits) {
  std::map<std::string, PatternSummary> by_name;
  const std::vector<std::string>& names = hits.patterns();
  std::vector<int> counts(names.size());
  // Hits are tallied by index first because the list refers to patterns by position.
  for (const store::HitList::Hit hit : hits) ++counts[hit.pattern_index];
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) continue;  // writes that no message claimed
    PatternSummary& s = by_name[names[i]];
    s.pattern = names[i];
    s.hits += counts[i];
  }
  for (const PatchResult& r : results) {
    // Results with an empty pattern still get a row here, though their hits were skipped above, so
    // that row shows 0 hits.
    PatternSummary& s = by_name[r.patch.pattern];
    s.pattern = r.patch.pattern;
    ++s.patches;
    switch (r.verdict) {
      case Verdict::Verified:
        ++s.verified;
        break;
      case Verdict::Diverged:
        ++s.diverged;
        break;
      case Verdict::NotChecked:
        ++s.not_checked;
        break;
    }
  }
  std::vector<PatternSummary> out;
  for (auto& [name, s] : by_name) out.push_back(std::move(s));
  return out;
}

std::string FormatReport(const std::vector<PatchResult>& results,
                         const std::vector<PatternSummary>& summary) {
  // The column is as wide as the widest shown name and at least the 7 characters of the header;
  // "total" is shorter, so it never widens it.
  size_t width = 7;  // "pattern"
  for (const PatternSummary& s : summary) width = std::max(width, Shown(s.pattern).size());
  std::string out = fmt::format("{:<{}}  {:>5}  {:>7}  {:>8}  {:>8}  {:>11}\n", "pattern", width,
                                "hits", "patches", "verified", "diverged", "not checked");
  PatternSummary total;
  for (const PatternSummary& s : summary) {
    out += fmt::format("{:<{}}  {:>5}  {:>7}  {:>8}  {:>8}  {:>11}\n", Shown(s.pattern), width,
                       s.hits, s.patches, s.verified, s.diverged, s.not_checked);
    total.hits += s.hits;
    total.patches += s.patches;
    total.verified += s.verified;
    total.diverged += s.diverged;
    total.not_checked += s.not_checked;
  }
  out += fmt::format("{:<{}}  {:>5}  {:>7}  {:>8}  {:>8}  {:>11}\n", "total", width, total.hits,
                     total.patches, total.verified, total.diverged, total.not_checked);
  // Verified patches appear only in the counts; every other patch gets a line with its verdict,
  // start address, size of its after bytes, pattern and detail.
  for (const PatchResult& r : results) {
    if (r.verdict == Verdict::Verified) continue;
    const size_t size = r.patch.after.size();
    out += fmt::format("{}: {:08X} ({} byte{}, {}): {}\n", VerdictName(r.verdict), r.patch.start,
                       size, size == 1 ? "" : "s", Shown(r.patch.pattern), r.detail);
  }
  return out;
}

bool AnyDiverged(const std::vector<PatchResult>& results) {
  for (const PatchResult& r : results) {
    if (r.verdict == Verdict::Diverged) return true;
  }
  return false;
}

}  // namespace wb::verify
