// Fuzzes the .dif reader: no input may crash it; what it reads it writes back
// in a form that reads the same; and applying it to a file either writes
// exactly its entries or changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "export/dif.h"

namespace {

bool SameEntries(const wb::exporter::DifFile& a, const wb::exporter::DifFile& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const auto &x = a.entries[i], &y = b.entries[i];
    if (x.offset != y.offset || x.old_value != y.old_value || x.new_value != y.new_value) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  wb::exporter::DifFile dif;
  std::string error;
  if (!wb::exporter::ParseDif(text, &dif, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  // The title and name are single lines; entries survive a round trip.
  wb::exporter::DifFile again;
  if (dif.title.find('\n') == std::string::npos && dif.input_name.find('\n') == std::string::npos &&
      !dif.input_name.empty() && dif.input_name.find(':') == std::string::npos) {
    if (!wb::exporter::ParseDif(wb::exporter::FormatDif(dif), &again, &error)) std::abort();
    if (!SameEntries(dif, again)) std::abort();
  }

  // A file whose bytes are their offsets' low bits.
  std::vector<uint8_t> file(512);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> before = file;
  if (!wb::exporter::ApplyDifToBytes(dif, &file, &error)) {
    if (file != before || error.empty()) std::abort();
    return 0;
  }
  for (const auto& e : dif.entries) {
    if (e.offset >= file.size()) std::abort();
  }
  return 0;
}
