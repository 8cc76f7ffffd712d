/*
 * Builds the JSON documents that the patches, functions and xrefs commands print with --json,
 * using the same filters and data as their text forms. Patches come with the runs behind them,
 * functions are filtered by range overlap, and an address's references are listed in both
 * directions.
 */
#include "json_reports.h"

#include <algorithm>
#include <cstdio>

#include "dravhost/database.h"
#include "export/listing.h"
#include "export/xref_report.h"

namespace cli {
namespace {

// "74 03 E8", as the text form gives bytes.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char hex[4];
  for (uint8_t b : bytes) {
    // The first byte has no leading space: {0x74, 0x03} gives "74 03"; hex holds a space, two
    // digits and the terminator.
    std::snprintf(hex, sizeof hex, out.empty() ? "%02X" : " %02X", b);
    out += hex;
  }
  return out;
}

Json References(const std::vector<dravhost::Xref>& xrefs, bool incoming) {
  Json list = Json::array();
  for (const dravhost::Xref& x : xrefs) {
    // For incoming references the other end is the referrer (from), for outgoing ones the target
    // (to).
    const ea_t other = incoming ? x.from : x.to;
    Json reference = {{"address", other}, {"kind", wb::exporter::XrefKindText(x.kind)}};
    if (std::string name = wb::exporter::NameOfAddress(other); !name.empty()) {
      reference["name"] = name;
    }
    reference["text"] = wb::exporter::ItemText(other);
    list.push_back(std::move(reference));
  }
  return list;
}

}  // namespace

Json PatchesJson(const std::vector<wb::store::PatchRun>& patches,
                 const wb::store::Project& project) {
  Json document;
  Json& list = document["patches"] = Json::array();
  // Collects the run ids of the listed patches, duplicates included, to pick which runs to report.
  std::vector<int64_t> named;
  for (const wb::store::PatchRun& p : patches) {
    list.push_back({{"start", p.start},
                    {"end", p.end()},
                    {"size", p.new_bytes.size()},
                    {"old", HexBytes(p.old_bytes)},
                    {"new", HexBytes(p.new_bytes)},
                    {"runs", p.run_ids}});
    named.insert(named.end(), p.run_ids.begin(), p.run_ids.end());
  }
  Json& runs = document["runs"] = Json::array();
  for (const wb::store::RunRecord& r : project.runs) {
    // A run is listed when it has an outcome or made one of the listed patches; other runs are
    // skipped.
    if (r.outcome.empty() && std::find(named.begin(), named.end(), r.id) == named.end()) continue;
    Json run = {{"id", r.id}, {"time", r.time}, {"answers", r.answers}};
    if (!r.outcome.empty()) run["outcome"] = r.outcome;
    run["changed"] = r.changed.size();
    runs.push_back(std::move(run));
  }
  return document;
}

Json FunctionsJson(const AddressRange& range) {
  Json document;
  Json& list = document["functions"] = Json::array();
  for (const auto& [start, end] : dravhost::Functions()) {
    // The same overlap test as the text listing of functions.
    if (end <= range.start || start >= range.end) continue;
    list.push_back({{"start", start}, {"end", end}, {"name", dravhost::FunctionName(start)}});
  }
  return document;
}

Json XrefsJson(ea_t ea) {
  Json document;
  document["address"] = ea;
  // The name key is left out when the address has no name.
  if (std::string name = wb::exporter::NameOfAddress(ea); !name.empty()) document["name"] = name;
  document["referenced_by"] = References(dravhost::XrefsTo(ea), true);
  document["refers_to"] = References(dravhost::XrefsFrom(ea), false);
  return document;
}

}  // namespace cli
