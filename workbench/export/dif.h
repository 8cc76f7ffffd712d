// The .dif patch file: the text format that patch tools of the disassembler's
// ecosystem read and write.
//
//   This difference file was created by Dravlen
//   <blank line>
//   sample.exe
//   00000412: 74 EB
//   00000413: 05 90
//
// One line per changed byte: the file offset (8 upper-case hex digits), ": ",
// the original byte and the new byte (two upper-case hex digits each). Lines
// end in "\n" when written; "\r\n" is accepted when read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/database_file.h"

namespace wb::exporter {

inline constexpr const char* kDifTitle = "This difference file was created by Dravlen";

struct DifEntry {
  uint64_t offset = 0;
  uint8_t old_value = 0;
  uint8_t new_value = 0;
};

struct DifFile {
  std::string title;
  std::string input_name;
  std::vector<DifEntry> entries;  // in file order
};

// A file offset as .dif lines and messages write it: 8 upper-case hex digits.
std::string DifOffsetText(uint64_t offset);

std::string FormatDif(const DifFile& dif);
// Fails with "line N: ..." for a line that is not a well-formed entry, and
// for text that cannot be a .dif: binary data, or a first line alone.
bool ParseDif(const std::string& text, DifFile* dif, std::string* error);

// The database's patches (store::ListPatches) as a .dif of project's input.
// A patched byte that did not come from the input file (zero-filled section)
// has no offset: it is left out and named in warnings.
DifFile MakeDif(const wb::store::Project& project, std::vector<std::string>* warnings);
// Writes MakeDif's file as the whole of the file at path (files::OutputFile);
// fails and writes nothing when MakeDif leaves every patched byte out.
bool ExportDif(const std::string& path, const wb::store::Project& project,
               std::vector<std::string>* warnings, std::string* error);

// Applies a .dif to the open database: every entry's offset must map to an
// address and its OLD byte must equal the byte there, else nothing is applied
// and error names the first offset that fails. Returns the bytes written.
bool ApplyDifToDatabase(const DifFile& dif, const wb::store::Project& project, size_t* applied,
                        std::string* error);
bool ApplyDifFile(const std::string& path, const wb::store::Project& project, size_t* applied,
                  std::string* error);

// Applies a .dif to the bytes of a file, with the same all-or-nothing check.
bool ApplyDifToBytes(const DifFile& dif, std::vector<uint8_t>* file, std::string* error);

}  // namespace wb::exporter
