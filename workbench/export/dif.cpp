// The .dif patch file: its text, and applying it to the bytes of a file.
// What concerns the database is in dif_database.cpp.
#include "export/dif.h"

#include "text/hex.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>

namespace wb::exporter {
namespace {

// Only text of exactly two characters reaches ParseHex, so "7" or "074" fail even when their value
// would fit in a byte.
bool ParseHexByte(const std::string& text, uint8_t* value) {
  const auto parsed = text.size() == 2 ? ParseHex(text, 0xFF) : std::nullopt;
  if (!parsed) return false;
  *value = static_cast<uint8_t>(*parsed);
  return true;
}

// "00000412: 74 EB" -> entry. Surrounding white space is allowed.
bool ParseEntry(const std::string& line, DifEntry* entry) {
  // The first colon splits the offset from the bytes. The offset is trimmed on both sides before
  // parsing, so "  00000412 : 74 EB" yields the offset text "00000412".
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string offset = line.substr(0, colon);
  while (!offset.empty() && std::isspace(static_cast<unsigned char>(offset.back())))
    offset.pop_back();
  size_t first = offset.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  offset = offset.substr(first);
  const auto value = ParseHex(offset);
  if (!value) return false;
  std::istringstream rest(line.substr(colon + 1));
  std::string old_text, new_text, extra;
  // Exactly two tokens must follow the colon: a lone byte fails, and so does a trailing third
  // token.
  if (!(rest >> old_text >> new_text) || (rest >> extra)) return false;
  entry->offset = *value;
  return ParseHexByte(old_text, &entry->old_value) && ParseHexByte(new_text, &entry->new_value);
}

}  // namespace

// Entries are written in the order they are stored, without sorting. An empty title falls back to
// kDifTitle.
std::string FormatDif(const DifFile& dif) {
  std::string out = (dif.title.empty() ? std::string(kDifTitle) : dif.title) + "\n\n";
  out += dif.input_name + "\n";
  // 40 is enough: a 64-bit offset takes at most 16 digits, plus ": XX XX\n" and the terminator,
  // which makes 25.
  char buf[40];
  for (const DifEntry& e : dif.entries) {
    std::snprintf(buf, sizeof buf, "%s: %02X %02X\n", DifOffsetText(e.offset).c_str(), e.old_value,
                  e.new_value);
    out += buf;
  }
  return out;
}

bool ParseDif(const std::string& text, DifFile* dif, std::string* error) {
  *dif = DifFile();
  // A program or another binary file given by mistake may hold no line
  // that fails to parse, and would pass for a .dif with nothing to apply.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes other than tab, CR and LF, and DEL, count as binary. Bytes from 0x80 up pass,
    // so non-ASCII file names are accepted.
    if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F) {
      *error = "not a .dif file: it holds binary data";
      return false;
    }
  }
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool have_title = false, have_name = false;
  while (std::getline(in, line)) {
    // Blank lines are still counted, so "line N" in errors matches the file's own numbering.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!have_title) {
      dif->title = line;
      have_title = true;
      continue;
    }
    DifEntry entry;
    // A line is tried as an entry first. Only a non-entry line before any entry, and before any
    // other name, becomes the input name, so the name is optional. A later non-entry line is an
    // error.
    if (ParseEntry(line, &entry)) {
      dif->entries.push_back(entry);
      continue;
    }
    if (!have_name && dif->entries.empty()) {
      dif->input_name = line;
      have_name = true;
      continue;
    }
    *error =
        "line " + std::to_string(number) + ": expected \"OFFSET: OLD NEW\", found \"" + line + "\"";
    return false;
  }
  if (!have_title) {
    *error = "the file is empty";
    return false;
  }
  // A title alone is rejected, but a title and a name with no entries parse as a .dif with nothing
  // to apply.
  if (!have_name && dif->entries.empty()) {
    *error = "not a .dif file: nothing follows its first line";
    return false;
  }
  return true;
}

bool ApplyDifToBytes(const DifFile& dif, std::vector<uint8_t>* file, std::string* error) {
  // pending holds each offset's value after earlier entries, so entries chain. "412: 74 EB" then
  // "412: EB 90" passes and leaves 90.
  std::map<uint64_t, uint8_t> pending;
  for (const DifEntry& e : dif.entries) {
    if (e.offset >= file->size()) {
      *error = "offset " + DifOffsetText(e.offset) + " is past the end of the file";
      return false;
    }
    auto it = pending.find(e.offset);
    uint8_t current = it != pending.end() ? it->second : (*file)[e.offset];
    if (current != e.old_value) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "offset %s holds %02X, not %02X as the .dif expects",
                    DifOffsetText(e.offset).c_str(), current, e.old_value);
      *error = buf;
      return false;
    }
    pending[e.offset] = e.new_value;
  }
  // The file changes only here, after every entry has matched, so a failure leaves it untouched.
  for (const auto& [offset, value] : pending) (*file)[offset] = value;
  return true;
}

std::string DifOffsetText(uint64_t offset) {
  char buf[24];
  // %08llX pads but never truncates: 0x100000000 prints as nine digits, "100000000".
  std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(offset));
  return buf;
}

}  // namespace wb::exporter
