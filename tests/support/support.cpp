/*
 * Shared test helpers: byte vectors from hex text or nasm source, a fresh database bound to a
 * RecordingUi, and temporary or current folders that destructors restore. There are also file
 * reads and writes, corruption of a stored SQLite blob, and golden-file comparison. Failures go
 * through gtest's ADD_FAILURE rather than exceptions, so a helper returns what it has and the test
 * carries on.
 */
#include "support/support.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace support {

// Whitespace is skipped anywhere, even inside a byte, and digits pair high nibble first. "0A 0B"
// gives 0A 0B, and "0 A" gives 0A. On a bad digit the bytes read so far are returned.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else {
      ADD_FAILURE() << "bad hex digit in: " << text;
      return out;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A trailing lone nibble is dropped once the failure is recorded.
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in: " << text;
  return out;
}

std::vector<uint8_t> Assemble(const std::string& source, ea_t base) {
  TempDir dir;
  std::string src = dir.Path("in.asm"), out = dir.Path("out.bin"), log = dir.Path("log.txt");
  std::ostringstream full;
  // The source is wrapped in 32-bit mode with its origin at base, so absolute addresses resolve as
  // if loaded there.
  full << "BITS 32\nORG 0x" << std::hex << base << "\n" << source << "\n";
  WriteFile(src, full.str());
  std::string command =
      std::string(DRAVLEN_NASM) + " -f bin -o '" + out + "' '" + src + "' 2>'" + log + "'";
  // A nonzero exit gives an empty vector, and the nasm log goes into the failure message.
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "nasm failed:\n" << ReadFile(log) << "\nsource:\n" << full.str();
    return {};
  }
  std::string bytes = ReadFile(out);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TestDatabase::TestDatabase(ea_t base, const std::vector<uint8_t>& bytes) {
  dravhost::NewDatabase();
  // An empty byte vector gives a database with no segment.
  if (!bytes.empty()) {
    EXPECT_TRUE(dravhost::AddSegment(base, static_cast<uint32_t>(bytes.size()), ".text", bytes));
  }
  dravhost::SetUserInterface(&ui_);
}

TestDatabase::~TestDatabase() {
  // Teardown runs in the reverse order of the constructor.
  dravhost::SetUserInterface(nullptr);
  dravhost::CloseDatabase();
}

void TestDatabase::MakeCode(ea_t ea) {
  ua_code(ea);
  autoWait();
}

std::vector<uint8_t> TestDatabase::Bytes(ea_t ea, size_t count) const {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(get_byte(ea + static_cast<ea_t>(i)));
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dravlen-test-XXXXXX").string();
  // mkdtemp fills the X's in tmpl's own buffer, which is why tmpl is copied to dir_ after the
  // call.
  char* made = mkdtemp(tmpl.data());
  if (!made) ADD_FAILURE() << "mkdtemp failed";
  dir_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::Path(const std::string& name) const {
  // An empty name gives the folder itself.
  return name.empty() ? dir_ : dir_ + "/" + name;
}

ChangeDir::ChangeDir(const std::string& dir) {
  std::error_code ec;
  saved_ = std::filesystem::current_path(ec).string();
  if (ec) ADD_FAILURE() << "cannot read the current folder: " << ec.message();
  if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
}

ChangeDir::~ChangeDir() {
  // An unreadable starting folder leaves saved_ empty, and then no return is tried.
  if (!saved_.empty() && chdir(saved_.c_str()) != 0) ADD_FAILURE() << "chdir back to " << saved_;
}

bool DropRoot() {
  if (geteuid() != 0) return true;
  constexpr uid_t kNobody = 65534;
  // Groups are dropped before the user id, because once setuid leaves root the process can no
  // longer change them. A process that is not root is left as it is.
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

bool MakeFullDevice(const std::string& path) {
  // Major 1, minor 7 is the Linux full device, where writes fail for lack of space. mknod fails
  // without the needed privilege.
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int DamageLastByte(const std::string& path, const std::string& table, const std::string& column,
                   const std::string& where) {
  sqlite3* db = nullptr;
  int changed = -1;
  // The last byte of each matching blob becomes A5, so 01 02 03 turns into 01 02 A5. The result is
  // the number of rows changed, or -1 if the open or the statement fails.
  const std::string sql = "UPDATE " + table + " SET " + column + " = CAST(substr(" + column +
                          ", 1, length(" + column + ") - 1) || x'A5' AS BLOB)" +
                          (where.empty() ? "" : " WHERE " + where);
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
    changed = sqlite3_changes(db);
  }
  // sqlite3_close accepts null, so it runs on every path.
  sqlite3_close(db);
  return changed;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void ExpectGolden(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  const char* rebase_env = std::getenv("DRAVLEN_REBASE");
  const bool rebase = rebase_env && std::string(rebase_env) == "1";
  const bool exists = std::filesystem::exists(path);
  if (!rebase) {
    // ASSERT leaves only this function, not the calling test.
    ASSERT_TRUE(exists) << path << " is missing; DRAVLEN_REBASE=1 writes it";
  }
  if (exists && ReadFile(path) == text) return;
  TempDir scratch;
  WriteFile(scratch.Path("actual"), text);
  // The flush keeps earlier output ahead of the diff, which the child process writes directly.
  std::cout << std::flush;
  const std::string diff = "diff -u '" + (exists ? path : std::string("/dev/null")) + "' '" +
                           scratch.Path("actual") + "'";
  if (std::system(diff.c_str()) == -1) ADD_FAILURE() << "cannot run diff";
  if (rebase) {
    WriteFile(path, text);
    std::cout << "rebased " << path << "\n";
  } else {
    ADD_FAILURE() << "golden file " << path
                  << " differs (diff above); DRAVLEN_REBASE=1 rewrites it";
  }
}

}  // namespace support
