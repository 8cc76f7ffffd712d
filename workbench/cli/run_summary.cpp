/*
 * Builds the per-pattern table shown after a run from the recorded hits and, when given, the
 * verification results, then renders it as text or JSON. SummariseRun keeps one row per pattern
 * name through a name-to-position map, so the given file order comes first and names met only
 * later are appended in the order they are first seen. Hit counts and changed addresses are
 * gathered per recorded pattern index and then folded into rows by name, and the total row sums
 * all rows. FormatRunSummary and RunSummaryRowsJson only read the finished summary.
 */
#include "run_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace cli {
namespace {

std::string Shown(const std::string& pattern) {
  return pattern.empty() ? "(no pattern)" : pattern;
}

void AddTo(SummaryRow& total, const SummaryRow& row) {
  total.hits += row.hits;
  total.bytes += row.bytes;
  total.verify.patches += row.verify.patches;
  total.verify.verified += row.verify.verified;
  total.verify.diverged += row.verify.diverged;
  total.verify.not_checked += row.verify.not_checked;
}

Json RowJson(const SummaryRow& row, bool verified) {
  Json j;
  j["pattern"] = row.pattern;
  j["hits"] = row.hits;
  j["bytes"] = row.bytes;
  if (verified) {
    j["patches"] = row.verify.patches;
    j["verified"] = row.verify.verified;
    j["diverged"] = row.verify.diverged;
    j["not_checked"] = row.verify.not_checked;
  }
  return j;
}

}  // namespace

RunSummary SummariseRun(const std::vector<std::string>& order, const wb::store::HitList& hits,
                        const std::vector<wb::verify::PatchResult>* results) {
  RunSummary summary;
  std::map<std::string, size_t> index;
  // Returns the row for a name, appending it on first use. The map stores positions rather than
  // references because push_back may move the vector's elements. Example: order {"a","b"} and then
  // a hit under "c" gives rows a, b, c with c at position 2.
  auto row = [&](const std::string& name) -> SummaryRow& {
    auto [it, fresh] = index.try_emplace(name, summary.rows.size());
    if (fresh) summary.rows.push_back(SummaryRow{name, 0, 0, {}});
    return summary.rows[it->second];
  };
  // Seeding from order first lets patterns without hits still show, with zeros, and puts file
  // order ahead of any name seen only in the hits.
  for (const std::string& name : order) row(name);
  // Bytes written after the last message, or by a trial that failed
  // before any message, are claimed by no pattern.
  const std::vector<std::string>& names = hits.patterns();
  std::vector<uint64_t> counts(names.size());
  std::vector<std::vector<ea_t>> written(names.size());
  // counts and written are indexed by pattern_index, so every hit's index must be below
  // hits.patterns().size().
  for (const wb::store::HitList::Hit hit : hits) {
    ++counts[hit.pattern_index];
    written[hit.pattern_index].insert(written[hit.pattern_index].end(), hit.written.begin(),
                                      hit.written.end());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // Hits recorded under the empty name add to no row; that row appears only when it has bytes,
    // below.
    if (!names[i].empty()) row(names[i]).hits += counts[i];
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<ea_t>& addresses = written[i];
    // Sort plus unique counts each address once per pattern, so two hits that both wrote 0x1000
    // give bytes 1. Only names with at least one address get a row here.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (!addresses.empty()) row(names[i]).bytes = addresses.size();
  }
  if (results != nullptr) {
    summary.verified = true;
    summary.results = *results;
    // Verify counts replace the verify part of the row with the same name; a name that is neither
    // in order nor among the hits gets a new row.
    for (const wb::verify::PatternSummary& s : wb::verify::Summarise(*results, hits)) {
      SummaryRow& r = row(s.pattern);
      r.verify = s;
    }
  }
  // Rows that got no verification keep a default PatternSummary, but it is still given the row's
  // name.
  for (SummaryRow& r : summary.rows) r.verify.pattern = r.pattern;
  summary.total.pattern = "total";
  // The total adds the per-row distinct counts, so an address changed under two patterns counts
  // twice in total.bytes.
  for (const SummaryRow& r : summary.rows) AddTo(summary.total, r);
  return summary;
}

std::string FormatRunSummary(const RunSummary& summary) {
  // The column starts at the heading's 7 characters and widens to the longest shown name; a
  // 12-character name makes every first column 12 wide. Hits and bytes get at least 5 columns, and
  // wider numbers push the line out rather than being cut.
  size_t width = 7;  // "pattern"
  for (const SummaryRow& r : summary.rows) width = std::max(width, Shown(r.pattern).size());
  std::string out = fmt::format("{:<{}}  {:>5}  {:>5}\n", "pattern", width, "hits", "bytes");
  for (const SummaryRow& r : summary.rows) {
    out += fmt::format("{:<{}}  {:>5}  {:>5}\n", Shown(r.pattern), width, r.hits, r.bytes);
  }
  out += fmt::format("{:<{}}  {:>5}  {:>5}\n", "total", width, summary.total.hits,
                     summary.total.bytes);
  return out;
}

Json RunSummaryRowsJson(const RunSummary& summary) {
  Json rows = Json::array();
  // The four verify fields appear on every row when the summary is verified, and on none
  // otherwise.
  for (const SummaryRow& r : summary.rows) rows.push_back(RowJson(r, summary.verified));
  return rows;
}

}  // namespace cli
