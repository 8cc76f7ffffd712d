// The .dif patch file and the open database: exporting its patches, and
// applying a .dif to it.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "export/dif.h"
#include "files/output_file.h"
#include "store/patches.h"

namespace wb::exporter {
namespace {

// The database address of each entry, checking that the entry's OLD byte is
// the one there; with earlier entries of the same file taken into account, so
// that an entry may follow another for the same offset.
bool Resolve(const DifFile& dif, const wb::store::Project& project,
             std::vector<std::pair<ea_t, uint8_t>>* writes, std::string* error) {
  std::map<ea_t, uint8_t> pending;
  for (const DifEntry& e : dif.entries) {
    std::optional<ea_t> ea = wb::store::AddressOfFileOffset(project, e.offset);
    if (!ea) {
      *error = "offset " + DifOffsetText(e.offset) + " is not part of any loaded segment of " +
               project.input.name;
      return false;
    }
    auto it = pending.find(*ea);
    uint8_t current = it != pending.end() ? it->second : get_byte(*ea);
    if (current != e.old_value) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "offset %s (address %08X) holds %02X, not %02X as the file expects%s",
                    DifOffsetText(e.offset).c_str(), *ea, current, e.old_value,
                    current == e.new_value ? " (already applied?)" : "");
      *error = buf;
      return false;
    }
    pending[*ea] = e.new_value;
    writes->emplace_back(*ea, e.new_value);
  }
  return true;
}

}  // namespace

DifFile MakeDif(const wb::store::Project& project, std::vector<std::string>* warnings) {
  DifFile dif;
  dif.title = kDifTitle;
  dif.input_name = project.input.name;
  for (const wb::store::PatchRun& p : wb::store::ListPatches()) {
    for (size_t i = 0; i < p.new_bytes.size(); ++i) {
      ea_t ea = p.start + static_cast<ea_t>(i);
      std::optional<uint64_t> offset = wb::store::FileOffsetOf(project, ea);
      if (!offset) {
        if (warnings) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "%08X: the byte is not from the input file; left out", ea);
          warnings->push_back(buf);
        }
        continue;
      }
      dif.entries.push_back({*offset, p.old_bytes[i], p.new_bytes[i]});
    }
  }
  std::stable_sort(dif.entries.begin(), dif.entries.end(),
                   [](const DifEntry& a, const DifEntry& b) { return a.offset < b.offset; });
  return dif;
}

bool ExportDif(const std::string& path, const wb::store::Project& project,
               std::vector<std::string>* warnings, std::string* error) {
  const DifFile dif = MakeDif(project, warnings);
  // Patches only where the file has no bytes: a file of no entries would
  // apply as nothing and look like a complete export.
  if (dif.entries.empty()) {
    *error = path + " was not written: no patched byte comes from the input file";
    return false;
  }
  return files::WriteOutputFile(path, FormatDif(dif), error);
}

bool ApplyDifToDatabase(const DifFile& dif, const wb::store::Project& project, size_t* applied,
                        std::string* error) {
  std::vector<std::pair<ea_t, uint8_t>> writes;
  if (!Resolve(dif, project, &writes, error)) return false;
  for (const auto& [ea, value] : writes) put_byte(ea, value);
  if (applied) *applied = writes.size();
  return true;
}

bool ApplyDifFile(const std::string& path, const wb::store::Project& project, size_t* applied,
                  std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read the file";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  DifFile dif;
  std::string problem;
  if (!ParseDif(text.str(), &dif, &problem)) {
    *error = path + ": " + problem;
    return false;
  }
  if (!ApplyDifToDatabase(dif, project, applied, &problem)) {
    *error = path + ": " + problem + "; nothing applied";
    return false;
  }
  return true;
}

}  // namespace wb::exporter
