#include "run_summary.h"

#include <fmt/format.h>

#include <map>
#include <set>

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

RunSummary SummariseRun(const std::vector<std::string>& order,
                        const std::vector<wb::store::PatternHit>& hits,
                        const std::vector<wb::verify::PatchResult>* results) {
  RunSummary summary;
  std::map<std::string, size_t> index;
  auto row = [&](const std::string& name) -> SummaryRow& {
    auto [it, fresh] = index.try_emplace(name, summary.rows.size());
    if (fresh) summary.rows.push_back(SummaryRow{name, 0, 0, {}});
    return summary.rows[it->second];
  };
  for (const std::string& name : order) row(name);
  // Bytes written after the last message, or by a trial that failed
  // before any message, are claimed by no pattern.
  std::map<std::string, std::set<ea_t>> written;
  for (const wb::store::PatternHit& hit : hits) {
    if (!hit.pattern.empty()) ++row(hit.pattern).hits;
    written[hit.pattern].insert(hit.written.begin(), hit.written.end());
  }
  for (const auto& [name, addresses] : written) {
    if (!addresses.empty()) row(name).bytes = addresses.size();
  }
  if (results != nullptr) {
    summary.verified = true;
    summary.results = *results;
    for (const wb::verify::PatternSummary& s : wb::verify::Summarise(*results, hits)) {
      SummaryRow& r = row(s.pattern);
      r.verify = s;
    }
  }
  for (SummaryRow& r : summary.rows) r.verify.pattern = r.pattern;
  summary.total.pattern = "total";
  for (const SummaryRow& r : summary.rows) AddTo(summary.total, r);
  return summary;
}

std::string FormatRunSummary(const RunSummary& summary) {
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
  for (const SummaryRow& r : summary.rows) rows.push_back(RowJson(r, summary.verified));
  return rows;
}

}  // namespace cli
