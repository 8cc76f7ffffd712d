// Small databases and a recording UI for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "support/recording_ui.h"

namespace support {

// "85 C0 74 05" or "85C07405" -> bytes. Aborts the test on a bad digit.
std::vector<uint8_t> Hex(const std::string& text);

// Assembles 32-bit nasm source (without BITS/ORG lines) placed at base into
// raw bytes. Fails the test when nasm reports an error.
std::vector<uint8_t> Assemble(const std::string& source, ea_t base);

// A fresh open database with one executable segment at base holding bytes,
// and a RecordingUi installed as the user interface. Undone when destroyed.
class TestDatabase {
 public:
  TestDatabase(ea_t base, const std::vector<uint8_t>& bytes);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  support::RecordingUi& ui() { return ui_; }
  // Decodes and creates code at ea, then drains the analysis queue.
  void MakeCode(ea_t ea);
  std::vector<uint8_t> Bytes(ea_t ea, size_t count) const;

 private:
  support::RecordingUi ui_;
};

// A temporary directory removed with the object; Path("a") is a file inside.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string Path(const std::string& name = "") const;

 private:
  std::string dir_;
};

// The current folder changed for the lifetime of the object, and restored
// however the test leaves its scope.
class ChangeDir {
 public:
  explicit ChangeDir(const std::string& dir);
  ~ChangeDir();
  ChangeDir(const ChangeDir&) = delete;
  ChangeDir& operator=(const ChangeDir&) = delete;

 private:
  std::string saved_;
};

// For a child process that tests what a user may do: gives up root's powers
// (becomes "nobody") when the tests run as root. False when that failed.
bool DropRoot();

// Makes a node at path of the device that takes no bytes (major 1, minor 7,
// as /dev/full), so that writes to it fail with "No space left on device".
// False where nodes cannot be made (no privilege to).
bool MakeFullDevice(const std::string& path);

// Compares text with the golden file dir/name. With DRAVLEN_REBASE=1 in the
// environment the golden file is rewritten instead (a missing one created);
// either way a difference is printed as diff -u.
void ExpectGolden(const std::string& dir, const std::string& name, const std::string& text);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Puts 0xA5 in place of the last byte of column in the rows of a database
// file's table that where selects (SQL, e.g. "run_id = 1"; every row when
// empty), as a flipped bit on disk would. Gives the number of rows changed,
// or -1 when the file could not be changed.
int DamageLastByte(const std::string& path, const std::string& table, const std::string& column,
                   const std::string& where = "");

}  // namespace support
