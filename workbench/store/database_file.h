// The database file: the whole open database of the kernel, plus what the
// workbench knows about the input and about the module's runs, kept in one
// SQLite file beside the input ("sample.exe" -> "sample.exe.dravdb").
//
// Saving writes everything in a single BEGIN IMMEDIATE ... COMMIT transaction,
// so a process killed in the middle of a save leaves the previous state (the
// journal rolls the half-written transaction back at the next open). A file
// that is not a Dravlen database, or one of another format version, is
// reported and never written to.
//
// Usage by the front end:
//   Project project;
//   if (FileExists(db)) { LoadDatabase(db, &project) -> kernel holds the saved state;
//                         CheckInput(project.input, IdentifyFile(input)) }
//   else               { load the image into the kernel; project.input = ... }
//   ... run the module, AddRun(...) ...
//   SaveDatabase(db, project)   // unless --no-save / --dry-run
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/file_stamp.h"
#include "host/kernel.h"
#include "loaders/image.h"
#include "store/hit_list.h"

namespace wb::store {

// The format name in the meta table and the schema version in PRAGMA
// user_version. A file with another name is foreign. Versions from
// kOldestFormatVersion on are read and written back as kFormatVersion at
// the next save; others are refused.
//   1  no class per segment: taken from its executable flag and its bytes
//      (code; data; uninitialised when no byte has a value)
//   2  segments.class
//   3  run_outcomes (none in older files: their runs ran to their end)
//   4  run_hits (read from older files as runs without hits)
//   5  functions (none before: an older database has an empty table)
//   6  compressed chunks with digests, none for empty stretches; originals
//      only for changed bytes; a checksum of every other table
//   7  a run's pattern hits packed into one row (run_hit_lists) in place of
//      a row per hit (run_hits)
//   8  zstd in place of zlib, XXH3-128 digests in place of SHA-256 (checked
//      at every open in a fraction of the time), cross-references
//      delta-encoded and compressed (an analysed program's were most of
//      the file)
inline constexpr const char* kFormatName = "dravlen-database";
inline constexpr int kFormatVersion = 8;
inline constexpr int kOldestFormatVersion = 1;

// Where a run of addresses came from in the input file: the bytes
// [start, start + size) are the file's bytes [file_offset, file_offset + size).
// Addresses without a mapping (zero-filled sections) have no file offset.
struct FileMapping {
  ea_t start = 0;
  uint32_t size = 0;
  uint64_t file_offset = 0;
};

// The identity of the input file, to tell a changed binary from the one the
// database was made of.
struct InputIdentity {
  std::string path;  // as given when the database was made
  std::string name;  // the file name alone, for the .dif header
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  // The file's stamp when it was hashed, when that can stand for its
  // contents (see files::FileWatch): a file with this stamp is taken to
  // hold the same bytes without reading them again (RecogniseFile).
  std::optional<wb::files::FileStamp> stamp;
};

// One use of the module: when, and the form's answers as given.
struct RunRecord {
  int64_t id = 0;                    // 1, 2, ... in order of the runs
  std::string time;                  // UTC, "2026-12-14 18:40:05"
  std::vector<std::string> answers;  // as the form was answered ("Mode=At range", ...)
  std::vector<ea_t> changed;         // addresses whose byte the run changed, ascending
  std::string outcome;  // empty: ran to its end; else "cancelled at 8049123 after 291 addresses"
  HitList hits;         // in the order of the messages
};

// What the database file holds beside the kernel's database.
struct Project {
  InputIdentity input;
  std::string format;                 // "raw", "elf32" or "pe32"
  std::optional<uint32_t> raw_base;   // the base a raw input was loaded at
  std::vector<FileMapping> file_map;  // ascending by start
  std::vector<RunRecord> runs;        // ascending by id
};

enum class StoreStatus {
  Ok,
  NotFound,      // no file at the path
  Foreign,       // not an SQLite file, or an SQLite file that is not ours
  WrongVersion,  // ours, of another format version
  Corrupt,       // ours, but damaged or inconsistent
  Io,            // the file cannot be opened, locked, or written
};

struct StoreResult {
  StoreStatus status = StoreStatus::Ok;
  std::string error;    // a sentence naming the file and the problem; empty when Ok
  std::string warning;  // said to the user also when Ok (a leftover file replaced)
  bool ok() const { return status == StoreStatus::Ok; }
};

// "<input>.dravdb".
std::string DefaultDatabasePath(const std::string& input_path);

// Reads a file's size and SHA-256 (and its stamp). Fails with a message when
// it cannot be read or is not a regular file (a pipe or a device could not be
// read again).
bool IdentifyFile(const std::string& path, InputIdentity* identity, std::string* error);

// The identity of the file at path, compared with the one a database saved:
// when the file's stamp (device, inode, size, times) is the saved stamp, the
// file is taken to be the one that was hashed, without reading it; otherwise,
// and always when full, it is read and hashed (IdentifyFile).
bool RecogniseFile(const std::string& path, const InputIdentity& saved, bool full,
                   InputIdentity* identity, std::string* error);
std::string Sha256Hex(const std::vector<uint8_t>& data);

// Fills the input-related part of a project for an image just loaded from
// path (identity, format, raw base, file mapping). Runs are left alone. The
// identity is the one the loader took while reading the file, when it did.
bool DescribeInput(const std::string& path, const wb::Image& image, Project* project,
                   std::string* error);

// Compares the saved identity with the file's current one: empty when they
// match, else a sentence such as "sample.exe has changed since its database
// was made (size 4096, was 4000)".
std::string CheckInput(const InputIdentity& saved, const InputIdentity& current);

// Checks that path is a Dravlen database of this version, without changing it
// (beyond rolling back the journal of a save that was killed, which only
// restores the last saved state).
StoreResult ProbeDatabase(const std::string& path);

// When the chunks of a database (the bytes, flags and analysis bits of its
// segments) are inflated and checked against their digests.
enum class Check {
  AtOpen,    // all of them by LoadDatabase, which fails on any damage
  WhenUsed,  // each the first time anything reads or writes a page of it
};

// Replaces the kernel's open database with the one saved at path and fills
// project. On failure the kernel's database is left empty (NewDatabase) and
// the file is untouched. Every other table is read and checked at once; the
// chunks, the cross-references and the runs' hit lists as check says. With Check::WhenUsed a
// chunk is read and inflated only when used, and the cross-references when
// the kernel is first asked for them (dravhost::RestoreXrefsWhenUsed), and
// each run's hit list when it is first read (HitList::WhenRead), so an
// open costs little more than reading the file's small tables, and damage
// found then is reported to the damage handler; the chunks that hold a
// changed byte are checked at once.
//
// After the open, a save to the same file knows what it holds and rewrites
// only what changed (the chunks whose pages changed, the cross-references
// when they did). That costs a copy of every segment's page tables; a
// command that will not save passes for_saving false and spares it (a save
// after all then reads and compares every chunk).
StoreResult LoadDatabase(const std::string& path, Project* project, Check check = Check::AtOpen,
                         bool for_saving = true);

// Told of a chunk (or the cross-references) found damaged when first used
// (Check::WhenUsed), with a sentence such as "x.dravdb: the database file is
// damaged: segment .text has damaged contents (a chunk does not match its
// digest)". The front end says so and ends the program; nothing of the
// chunk is used. When the handler returns, the chunk's addresses hold no
// value, flag or analysis bit (and there are no cross-references). Without
// a handler the program aborts. Returns the previous handler.
using DamageHandler = void (*)(const std::string& error);
DamageHandler SetDamageHandler(DamageHandler handler);

// Writes the kernel's open database and project to path in one transaction.
// A missing file (or an empty one, left by a first save that was killed) is
// made whole beside path and renamed into place, so that a first save never
// leaves a file that is half made. An existing file that ProbeDatabase
// rejects is not touched. Damage inside the tables of a file of ours (a chunk
// missing) is found by LoadDatabase, which the front end runs first.
StoreResult SaveDatabase(const std::string& path, const Project& project);

// The file offset of an address, when the byte there came from the input file,
// and the way back.
std::optional<uint64_t> FileOffsetOf(const Project& project, ea_t ea);
std::optional<ea_t> AddressOfFileOffset(const Project& project, uint64_t offset);

}  // namespace wb::store
