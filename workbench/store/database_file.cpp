// The database file in SQLite.
//
// Schema, format version 5 (PRAGMA user_version = 5; meta.format names the
// format so that any other SQLite file is recognised as not ours):
//
//   meta(key TEXT PRIMARY KEY, value TEXT)
//       format, version, saved_at, input_path, input_name, input_size,
//       input_sha256, image_format, raw_base (absent for a non-raw input)
//   segments(start INTEGER PRIMARY KEY, end INTEGER, name TEXT, executable INTEGER,
//            class INTEGER)                   dravhost::SegmentClass; version 1 had none
//   segment_data(start INTEGER, offset INTEGER, bytes BLOB, original BLOB, flags BLOB,
//                abits BLOB, PRIMARY KEY (start, offset))
//       a segment's arrays in chunks of kChunk addresses from offset on (the
//       last chunk may be shorter): bytes, original and abits one byte per
//       address, flags four (little-endian flags_t). BLOBs rather than a row
//       per byte keep a 16 MiB segment to 256 rows, and a save rewrites only
//       the chunks that differ from the file, so saving after a run that
//       patched a few bytes writes a few chunks.
//   names(ea INTEGER PRIMARY KEY, name TEXT)
//   entry_points(seq INTEGER PRIMARY KEY, ea INTEGER)      in the kernel's order
//   functions(start INTEGER PRIMARY KEY, end INTEGER)      the function table; version 5 on
//   comments(ea INTEGER, repeatable INTEGER, text TEXT, PRIMARY KEY (ea, repeatable))
//   xrefs(seq INTEGER PRIMARY KEY, refs BLOB)               cross-references in chunks of
//                                                           up to kXrefsPerRow, 9 bytes each:
//                                                           from, to (little-endian 32-bit)
//                                                           and the dravhost::XrefKind; an
//                                                           analysed program has millions,
//                                                           too many for a row each
//   file_map(start INTEGER PRIMARY KEY, size INTEGER, file_offset INTEGER)
//   runs(id INTEGER PRIMARY KEY, time TEXT, changed BLOB)   changed: little-endian
//                                                           32-bit addresses, ascending
//   run_answers(run_id INTEGER, seq INTEGER, answer TEXT, PRIMARY KEY (run_id, seq))
//   run_outcomes(run_id INTEGER PRIMARY KEY, outcome TEXT)  only runs that did not end
//                                                           normally (version 3)
//   run_hits(run_id INTEGER, seq INTEGER, pattern TEXT, address INTEGER, written BLOB,
//            PRIMARY KEY (run_id, seq))            one row per "found" message, in order;
//                                                   written as in runs.changed
//       (new in version 4; an older file is read without it and gets it
//       at its next save)
//
// A save writes the whole state again (unchanged chunks of segment_data are
// left as they are) inside one BEGIN IMMEDIATE ... COMMIT; SQLite's rollback
// journal makes that atomic, so
// a process killed during a save leaves the state of the previous save. A file
// is only written after it has been recognised as ours and of this version.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "dravhost/database.h"
#include "files/sha256.h"
#include "store/database_file.h"
#include "store/patches.h"

namespace wb::store {
namespace {

// Owns one connection.
class Connection {
 public:
  Connection() = default;
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  int Open(const std::string& path, int flags) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db_, 5000);
    return rc;
  }
  sqlite3* get() const { return db_; }
  std::string Error() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
  int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

// Owns one prepared statement.
class Statement {
 public:
  Statement(Connection& db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db.get(), sql, -1, &s_, nullptr);
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  int prepare_code() const { return rc_; }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void Bind(int i, const void* data, size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    sqlite3_bind_blob64(s_, i, size ? data : "", size, SQLITE_STATIC);
  }
  int Step() { return sqlite3_step(s_); }
  // Runs an insert or update once and makes the statement ready for the next.
  bool Run() {
    int rc = sqlite3_step(s_);
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    return rc == SQLITE_DONE;
  }
  int64_t Int(int i) { return sqlite3_column_int64(s_, i); }
  std::string Text(int i) {
    const unsigned char* t = sqlite3_column_text(s_, i);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(s_, i)))
             : std::string();
  }
  std::vector<uint8_t> Blob(int i) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
    size_t n = static_cast<size_t>(sqlite3_column_bytes(s_, i));
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }
  int Type(int i) { return sqlite3_column_type(s_, i); }
  bool BlobEquals(int i, const void* data, size_t size) {
    const void* p = sqlite3_column_blob(s_, i);
    size_t n = static_cast<size_t>(sqlite3_column_bytes(s_, i));
    return n == size && (size == 0 || std::memcmp(p, data, size) == 0);
  }
  // Makes a query ready to run again with new bindings.
  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS segments(start INTEGER PRIMARY KEY, end INTEGER NOT NULL,"
    " name TEXT NOT NULL, executable INTEGER NOT NULL, class INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS segment_data(start INTEGER NOT NULL, offset INTEGER NOT NULL,"
    " bytes BLOB NOT NULL, original BLOB NOT NULL, flags BLOB NOT NULL, abits BLOB NOT NULL,"
    " PRIMARY KEY (start, offset))",
    "CREATE TABLE IF NOT EXISTS names(ea INTEGER PRIMARY KEY, name TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS entry_points(seq INTEGER PRIMARY KEY, ea INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS functions(start INTEGER PRIMARY KEY, end INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS comments(ea INTEGER NOT NULL, repeatable INTEGER NOT NULL,"
    " text TEXT NOT NULL, PRIMARY KEY (ea, repeatable))",
    "CREATE TABLE IF NOT EXISTS xrefs(seq INTEGER PRIMARY KEY, refs BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS file_map(start INTEGER PRIMARY KEY, size INTEGER NOT NULL,"
    " file_offset INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY, time TEXT NOT NULL,"
    " changed BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS run_answers(run_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " answer TEXT NOT NULL, PRIMARY KEY (run_id, seq))",
    "CREATE TABLE IF NOT EXISTS run_outcomes(run_id INTEGER PRIMARY KEY, outcome TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS run_hits(run_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " pattern TEXT NOT NULL, address INTEGER NOT NULL, written BLOB NOT NULL,"
    " PRIMARY KEY (run_id, seq))",
};

constexpr size_t kChunk = size_t{1} << 16;
constexpr size_t kXrefsPerRow = size_t{1} << 20;
constexpr size_t kXrefSize = 9;

// Emptied and written again at every save; segment_data is updated in place.
const char* const kTables[] = {"meta",      "segments",    "names",        "entry_points",
                               "functions", "comments",    "xrefs",        "file_map",
                               "runs",      "run_answers", "run_outcomes", "run_hits"};

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

StoreResult Fail(StoreStatus status, std::string error) {
  return {status, std::move(error), {}};
}

std::string ImageFormatName(wb::ImageFormat format) {
  switch (format) {
    case wb::ImageFormat::Elf32:
      return "elf32";
    case wb::ImageFormat::Pe32:
      return "pe32";
    case wb::ImageFormat::Raw:
      break;
  }
  return "raw";
}

// Opens an existing file without creating it. Read-write, so that a journal
// left by a killed save is rolled back (that only restores the last saved
// state); read-only when the file cannot be written.
StoreResult OpenExisting(const std::string& path, Connection* db) {
  if (!FileExists(path)) return Fail(StoreStatus::NotFound, path + ": no such database file");
  int rc = db->Open(path, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) {
    db->Close();
    rc = db->Open(path, SQLITE_OPEN_READONLY);
  }
  if (rc != SQLITE_OK) return Fail(StoreStatus::Io, path + ": cannot open: " + db->Error());
  return {};
}

// Decides what kind of file an open connection holds. NotFound means an empty
// SQLite file (a file of 0 bytes, or a first save that was rolled back): it
// holds nothing to lose and may be written.
StoreResult Classify(const std::string& path, Connection& db) {
  Statement version(db, "PRAGMA user_version");
  int rc = version.ok() ? version.Step() : version.prepare_code();
  int primary = rc & 0xFF;
  if (primary == SQLITE_NOTADB) {
    return Fail(StoreStatus::Foreign, path + ": not a Dravlen database (not an SQLite file)");
  }
  if (primary == SQLITE_CORRUPT) {
    return Fail(StoreStatus::Corrupt, path + ": the database file is damaged");
  }
  if (rc != SQLITE_ROW) return Fail(StoreStatus::Io, path + ": cannot read: " + db.Error());
  int64_t user_version = version.Int(0);

  Statement tables(db, "SELECT count(*) FROM sqlite_master");
  if (!tables.ok() || tables.Step() != SQLITE_ROW) {
    return Fail(StoreStatus::Corrupt, path + ": the database file is damaged: " + db.Error());
  }
  if (tables.Int(0) == 0 && user_version == 0) {
    return Fail(StoreStatus::NotFound, path + ": the database file is empty");
  }
  Statement format(db, "SELECT value FROM meta WHERE key = 'format'");
  rc = format.ok() ? format.Step() : format.prepare_code();
  if ((rc & 0xFF) == SQLITE_CORRUPT) {
    return Fail(StoreStatus::Corrupt, path + ": the database file is damaged");
  }
  if (rc != SQLITE_ROW || format.Text(0) != kFormatName) {
    return Fail(StoreStatus::Foreign,
                path + ": not a Dravlen database (an SQLite file of another program)");
  }
  if (user_version < kOldestFormatVersion || user_version > kFormatVersion) {
    return Fail(StoreStatus::WrongVersion,
                path + ": a Dravlen database of format version " + std::to_string(user_version) +
                    (user_version > kFormatVersion ? ", made by a newer Dravlen" : "") +
                    "; this Dravlen reads versions " + std::to_string(kOldestFormatVersion) +
                    " to " + std::to_string(kFormatVersion));
  }
  return {};
}

bool HasColumn(Connection& db, const char* table, const char* column) {
  Statement info(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  while (info.ok() && info.Step() == SQLITE_ROW) {
    if (info.Text(1) == column) return true;
  }
  return false;
}

// Brings the tables of a file of an older version to this version's shape
// before a save writes them; the caller holds the transaction.
bool UpgradeTables(Connection& db) {
  if (HasColumn(db, "segments", "end") && !HasColumn(db, "segments", "class")) {
    return db.Exec("ALTER TABLE segments ADD COLUMN class INTEGER NOT NULL DEFAULT 0") == SQLITE_OK;
  }
  return true;
}

// The class a segment of a version 1 file had without saying it.
dravhost::SegmentClass ClassOf(const dravhost::Segment& s) {
  if (s.executable) return dravhost::SegmentClass::Code;
  const bool valued =
      std::any_of(s.flags.begin(), s.flags.end(), [](flags_t f) { return (f & FF_IVL) != 0; });
  return valued ? dravhost::SegmentClass::Data : dravhost::SegmentClass::Bss;
}

std::vector<uint8_t> PackAddresses(const std::vector<ea_t>& addresses) {
  std::vector<uint8_t> out;
  out.reserve(addresses.size() * 4);
  for (ea_t ea : addresses) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(ea >> (8 * i)));
  }
  return out;
}

bool UnpackWords(const std::vector<uint8_t>& blob, std::vector<uint32_t>* out) {
  if (blob.size() % 4) return false;
  out->resize(blob.size() / 4);
  for (size_t i = 0; i < out->size(); ++i) {
    (*out)[i] = uint32_t{blob[4 * i]} | uint32_t{blob[4 * i + 1]} << 8 |
                uint32_t{blob[4 * i + 2]} << 16 | uint32_t{blob[4 * i + 3]} << 24;
  }
  return true;
}

// Writes every table; the caller holds the transaction.
bool SaveFunctions(Connection& db) {
  Statement row(db, "INSERT INTO functions(start, end) VALUES (?, ?)");
  if (!row.ok()) return false;
  for (const auto& [start, end] : dravhost::Functions()) {
    row.Bind(1, int64_t{start});
    row.Bind(2, int64_t{end});
    if (!row.Run()) return false;
  }
  return true;
}

bool WriteAll(Connection& db, const Project& project) {
  if (!UpgradeTables(db)) return false;
  for (const char* sql : kSchema) {
    if (db.Exec(sql) != SQLITE_OK) return false;
  }
  for (const char* table : kTables) {
    if (db.Exec(("DELETE FROM " + std::string(table)).c_str()) != SQLITE_OK) return false;
  }

  Statement meta(db, "INSERT INTO meta(key, value) VALUES (?, ?)");
  if (!meta.ok()) return false;
  std::map<std::string, std::string> values = {
      {"format", kFormatName},
      {"version", std::to_string(kFormatVersion)},
      {"saved_at", NowUtc()},
      {"input_path", project.input.path},
      {"input_name", project.input.name},
      {"input_size", std::to_string(project.input.size)},
      {"input_sha256", project.input.sha256},
      {"image_format", project.format},
  };
  if (project.raw_base) values["raw_base"] = std::to_string(*project.raw_base);
  for (const auto& [key, value] : values) {
    meta.Bind(1, key);
    meta.Bind(2, value);
    if (!meta.Run()) return false;
  }

  Statement seg(db,
                "INSERT INTO segments(start, end, name, executable, class) VALUES (?, ?, ?, ?, ?)");
  Statement stored(db,
                   "SELECT bytes, original, flags, abits FROM segment_data"
                   " WHERE start = ? AND offset = ?");
  Statement chunk(
      db,
      "INSERT OR REPLACE INTO segment_data(start, offset, bytes, original, flags, abits)"
      " VALUES (?, ?, ?, ?, ?, ?)");
  if (!seg.ok() || !stored.ok() || !chunk.ok()) return false;
  std::vector<uint8_t> flags;
  for (const dravhost::Segment& s : dravhost::Segments()) {
    seg.Bind(1, int64_t{s.start});
    seg.Bind(2, int64_t{s.end});
    seg.Bind(3, s.name);
    seg.Bind(4, int64_t{s.executable ? 1 : 0});
    seg.Bind(5, static_cast<int64_t>(s.segment_class));
    if (!seg.Run()) return false;
    for (size_t offset = 0; offset < s.bytes.size(); offset += kChunk) {
      size_t n = std::min(kChunk, s.bytes.size() - offset);
      flags.resize(n * 4);
      for (size_t i = 0; i < n; ++i) {
        for (int b = 0; b < 4; ++b) {
          flags[4 * i + b] = static_cast<uint8_t>(s.flags[offset + i] >> (8 * b));
        }
      }
      const void* data[4] = {s.bytes.data() + offset, s.original.data() + offset, flags.data(),
                             s.abits.data() + offset};
      const size_t sizes[4] = {n, n, n * 4, n};
      stored.Bind(1, int64_t{s.start});
      stored.Bind(2, static_cast<int64_t>(offset));
      bool same = stored.Step() == SQLITE_ROW;
      for (int i = 0; same && i < 4; ++i) same = stored.BlobEquals(i, data[i], sizes[i]);
      stored.Reset();
      if (same) continue;
      chunk.Bind(1, int64_t{s.start});
      chunk.Bind(2, static_cast<int64_t>(offset));
      for (int i = 0; i < 4; ++i) chunk.Bind(3 + i, data[i], sizes[i]);
      if (!chunk.Run()) return false;
    }
  }
  // Chunks of segments that are gone or have shrunk.
  if (db.Exec("DELETE FROM segment_data WHERE NOT EXISTS (SELECT 1 FROM segments s"
              " WHERE s.start = segment_data.start AND segment_data.offset < s.end - s.start)") !=
      SQLITE_OK) {
    return false;
  }

  Statement name(db, "INSERT INTO names(ea, name) VALUES (?, ?)");
  if (!name.ok()) return false;
  for (const auto& [ea, text] : dravhost::Names()) {
    name.Bind(1, int64_t{ea});
    name.Bind(2, text);
    if (!name.Run()) return false;
  }

  Statement entry(db, "INSERT INTO entry_points(seq, ea) VALUES (?, ?)");
  if (!entry.ok()) return false;
  int64_t seq = 0;
  for (ea_t ea : dravhost::EntryPoints()) {
    entry.Bind(1, seq++);
    entry.Bind(2, int64_t{ea});
    if (!entry.Run()) return false;
  }

  if (!SaveFunctions(db)) return false;

  Statement comment(db, "INSERT INTO comments(ea, repeatable, text) VALUES (?, ?, ?)");
  if (!comment.ok()) return false;
  for (bool repeatable : {false, true}) {
    for (const auto& [ea, text] : dravhost::Comments(repeatable)) {
      comment.Bind(1, int64_t{ea});
      comment.Bind(2, int64_t{repeatable ? 1 : 0});
      comment.Bind(3, text);
      if (!comment.Run()) return false;
    }
  }

  Statement xref(db, "INSERT INTO xrefs(seq, refs) VALUES (?, ?)");
  if (!xref.ok()) return false;
  std::vector<dravhost::Xref> all = dravhost::AllXrefs();
  std::vector<uint8_t> packed;
  for (size_t first = 0, seq = 0; first < all.size(); first += kXrefsPerRow, ++seq) {
    size_t count = std::min(kXrefsPerRow, all.size() - first);
    packed.resize(count * kXrefSize);
    for (size_t i = 0; i < count; ++i) {
      const dravhost::Xref& x = all[first + i];
      uint8_t* at = packed.data() + i * kXrefSize;
      for (int b = 0; b < 4; ++b) {
        at[b] = static_cast<uint8_t>(x.from >> (8 * b));
        at[4 + b] = static_cast<uint8_t>(x.to >> (8 * b));
      }
      at[8] = static_cast<uint8_t>(x.kind);
    }
    xref.Bind(1, static_cast<int64_t>(seq));
    xref.Bind(2, packed.data(), packed.size());
    if (!xref.Run()) return false;
  }

  Statement map(db, "INSERT INTO file_map(start, size, file_offset) VALUES (?, ?, ?)");
  if (!map.ok()) return false;
  for (const FileMapping& m : project.file_map) {
    map.Bind(1, int64_t{m.start});
    map.Bind(2, int64_t{m.size});
    map.Bind(3, static_cast<int64_t>(m.file_offset));
    if (!map.Run()) return false;
  }

  Statement run(db, "INSERT INTO runs(id, time, changed) VALUES (?, ?, ?)");
  Statement answer(db, "INSERT INTO run_answers(run_id, seq, answer) VALUES (?, ?, ?)");
  Statement outcome(db, "INSERT INTO run_outcomes(run_id, outcome) VALUES (?, ?)");

  Statement hit(db,
                "INSERT INTO run_hits(run_id, seq, pattern, address, written)"
                " VALUES (?, ?, ?, ?, ?)");
  if (!run.ok() || !answer.ok() || !outcome.ok() || !hit.ok()) return false;
  for (const RunRecord& r : project.runs) {
    std::vector<uint8_t> changed = PackAddresses(r.changed);
    run.Bind(1, r.id);
    run.Bind(2, r.time);
    run.Bind(3, changed.data(), changed.size());
    if (!run.Run()) return false;
    for (size_t i = 0; i < r.answers.size(); ++i) {
      answer.Bind(1, r.id);
      answer.Bind(2, static_cast<int64_t>(i));
      answer.Bind(3, r.answers[i]);
      if (!answer.Run()) return false;
    }
    if (!r.outcome.empty()) {
      outcome.Bind(1, r.id);
      outcome.Bind(2, r.outcome);
      if (!outcome.Run()) return false;
    }
    for (size_t i = 0; i < r.hits.size(); ++i) {
      std::vector<uint8_t> written = PackAddresses(r.hits[i].written);
      hit.Bind(1, r.id);
      hit.Bind(2, static_cast<int64_t>(i));
      hit.Bind(3, r.hits[i].pattern);
      hit.Bind(4, int64_t{r.hits[i].address});
      hit.Bind(5, written.data(), written.size());
      if (!hit.Run()) return false;
    }
  }

  std::string pragma = "PRAGMA user_version = " + std::to_string(kFormatVersion);
  return db.Exec(pragma.c_str()) == SQLITE_OK;
}

// The tables as read back, checked before anything reaches the kernel.
struct Loaded {
  std::vector<dravhost::Segment> segments;
  std::map<ea_t, std::string> names;
  std::vector<ea_t> entries;
  std::vector<dravhost::Function> functions;
  std::vector<std::pair<ea_t, std::string>> comments[2];
  std::vector<dravhost::Xref> xrefs;
};

bool InAddressSpace(int64_t v) {
  return v >= 0 && v <= int64_t{BADADDR};
}

// The function table: a row per function; a start at or above its end, or
// outside the address space, is damage.
std::string ReadFunctions(Connection& db, std::vector<dravhost::Function>* out) {
  // Files before version 5 have no table: no functions, upgraded at the
  // next save.
  Statement exists(db,
                   "SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                   " AND name = 'functions'");
  if (!exists.ok() || exists.Step() != SQLITE_ROW) return db.Error();
  if (exists.Int(0) == 0) return {};
  Statement row(db, "SELECT start, end FROM functions ORDER BY start");
  if (!row.ok()) return db.Error();
  int rc;
  while ((rc = row.Step()) == SQLITE_ROW) {
    int64_t start = row.Int(0), end = row.Int(1);
    if (!InAddressSpace(start) || !InAddressSpace(end) || end <= start) {
      return "a function with a bad range";
    }
    out->push_back({static_cast<ea_t>(start), static_cast<ea_t>(end)});
  }
  return rc == SQLITE_DONE ? std::string() : db.Error();
}

// Reads every table into loaded and project; an empty string on success,
// else what is wrong.
std::string ReadAll(Connection& db, Loaded* loaded, Project* project) {
  Statement meta(db, "SELECT key, value FROM meta");
  if (!meta.ok()) return db.Error();
  std::map<std::string, std::string> values;
  while (meta.Step() == SQLITE_ROW) values[meta.Text(0)] = meta.Text(1);
  project->input.path = values["input_path"];
  project->input.name = values["input_name"];
  project->input.size = std::strtoull(values["input_size"].c_str(), nullptr, 10);
  project->input.sha256 = values["input_sha256"];
  project->format = values["image_format"];
  if (values.count("raw_base")) {
    project->raw_base =
        static_cast<uint32_t>(std::strtoul(values["raw_base"].c_str(), nullptr, 10));
  }

  // Version 1 files have no class: 0 here, worked out once the bytes are read.
  const bool has_class = HasColumn(db, "segments", "class");
  Statement seg(db, has_class ? "SELECT start, end, name, executable, class FROM segments"
                                " ORDER BY start"
                              : "SELECT start, end, name, executable, 0 FROM segments"
                                " ORDER BY start");
  Statement chunk(db,
                  "SELECT offset, bytes, original, flags, abits FROM segment_data"
                  " WHERE start = ? ORDER BY offset");
  if (!seg.ok() || !chunk.ok()) return db.Error();
  int rc;
  while ((rc = seg.Step()) == SQLITE_ROW) {
    dravhost::Segment s;
    int64_t start = seg.Int(0), end = seg.Int(1);
    if (!InAddressSpace(start) || !InAddressSpace(end) || end <= start) {
      return "a segment has a bad address range";
    }
    s.start = static_cast<ea_t>(start);
    s.end = static_cast<ea_t>(end);
    s.name = seg.Text(2);
    s.executable = seg.Int(3) != 0;
    const int64_t segment_class = seg.Int(4);
    if (has_class &&
        (segment_class < static_cast<int64_t>(dravhost::SegmentClass::Code) ||
         segment_class > static_cast<int64_t>(dravhost::SegmentClass::Bss) ||
         s.executable != (segment_class == static_cast<int64_t>(dravhost::SegmentClass::Code)))) {
      return "segment " + s.name + " has an unknown class";
    }
    s.segment_class = static_cast<dravhost::SegmentClass>(segment_class);
    size_t size = s.end - s.start;
    s.bytes.reserve(size);
    s.original.reserve(size);
    s.flags.reserve(size);
    s.abits.reserve(size);
    chunk.Bind(1, start);
    // The chunks must follow one another from offset 0 to the segment's end,
    // each array as long as the chunk.
    while (chunk.Step() == SQLITE_ROW) {
      size_t n = std::min(kChunk, size - std::min(size, s.bytes.size()));
      std::vector<uint32_t> flags;
      bool fits = chunk.Int(0) == static_cast<int64_t>(s.bytes.size()) && n > 0 &&
                  UnpackWords(chunk.Blob(3), &flags) && flags.size() == n;
      std::vector<uint8_t> bytes = chunk.Blob(1), original = chunk.Blob(2), abits = chunk.Blob(4);
      if (!fits || bytes.size() != n || original.size() != n || abits.size() != n) {
        return "segment " + s.name + " has damaged contents";
      }
      s.bytes.insert(s.bytes.end(), bytes.begin(), bytes.end());
      s.original.insert(s.original.end(), original.begin(), original.end());
      s.flags.insert(s.flags.end(), flags.begin(), flags.end());
      s.abits.insert(s.abits.end(), abits.begin(), abits.end());
    }
    chunk.Reset();
    if (s.bytes.size() != size) return "segment " + s.name + " has missing contents";
    if (!has_class) s.segment_class = ClassOf(s);
    loaded->segments.push_back(std::move(s));
  }
  if (rc != SQLITE_DONE) return db.Error();

  Statement name(db, "SELECT ea, name FROM names");
  if (!name.ok()) return db.Error();
  while (name.Step() == SQLITE_ROW) {
    loaded->names[static_cast<ea_t>(name.Int(0))] = name.Text(1);
  }
  Statement entry(db, "SELECT ea FROM entry_points ORDER BY seq");
  if (!entry.ok()) return db.Error();
  while (entry.Step() == SQLITE_ROW) loaded->entries.push_back(static_cast<ea_t>(entry.Int(0)));
  if (std::string error = ReadFunctions(db, &loaded->functions); !error.empty()) return error;
  Statement comment(db, "SELECT ea, repeatable, text FROM comments ORDER BY ea");
  if (!comment.ok()) return db.Error();
  while (comment.Step() == SQLITE_ROW) {
    loaded->comments[comment.Int(1) ? 1 : 0].emplace_back(static_cast<ea_t>(comment.Int(0)),
                                                          comment.Text(2));
  }
  Statement xref(db, "SELECT refs FROM xrefs ORDER BY seq");
  if (!xref.ok()) return db.Error();
  while (xref.Step() == SQLITE_ROW) {
    std::vector<uint8_t> chunk = xref.Blob(0);
    if (chunk.size() % kXrefSize) return "the cross-references are damaged";
    for (size_t at = 0; at < chunk.size(); at += kXrefSize) {
      const uint8_t* p = chunk.data() + at;
      ea_t from =
          uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      ea_t to = uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
      int kind = p[8];
      if (kind < static_cast<int>(dravhost::XrefKind::Flow) ||
          kind > static_cast<int>(dravhost::XrefKind::DataRead)) {
        return "a cross-reference has an unknown kind";
      }
      loaded->xrefs.push_back({from, to, static_cast<dravhost::XrefKind>(kind)});
    }
  }

  Statement map(db, "SELECT start, size, file_offset FROM file_map ORDER BY start");
  if (!map.ok()) return db.Error();
  while (map.Step() == SQLITE_ROW) {
    project->file_map.push_back({static_cast<ea_t>(map.Int(0)), static_cast<uint32_t>(map.Int(1)),
                                 static_cast<uint64_t>(map.Int(2))});
  }

  Statement run(db, "SELECT id, time, changed FROM runs ORDER BY id");
  Statement answer(db, "SELECT run_id, answer FROM run_answers ORDER BY run_id, seq");
  if (!run.ok() || !answer.ok()) return db.Error();
  while (run.Step() == SQLITE_ROW) {
    RunRecord r;
    r.id = run.Int(0);
    r.time = run.Text(1);
    std::vector<uint32_t> changed;
    if (!UnpackWords(run.Blob(2), &changed)) return "a run's list of changes is damaged";
    r.changed.assign(changed.begin(), changed.end());
    project->runs.push_back(std::move(r));
  }
  while (answer.Step() == SQLITE_ROW) {
    int64_t id = answer.Int(0);
    auto it = std::find_if(project->runs.begin(), project->runs.end(),
                           [id](const RunRecord& r) { return r.id == id; });
    if (it != project->runs.end()) it->answers.push_back(answer.Text(1));
  }
  // A version 1 file has no outcomes: its runs all ran to their end.
  Statement has_outcomes(db, "SELECT count(*) FROM sqlite_master WHERE name = 'run_outcomes'");
  if (!has_outcomes.ok() || has_outcomes.Step() != SQLITE_ROW) return db.Error();
  if (has_outcomes.Int(0) != 0) {
    Statement outcome(db, "SELECT run_id, outcome FROM run_outcomes");
    if (!outcome.ok()) return db.Error();
    while (outcome.Step() == SQLITE_ROW) {
      int64_t id = outcome.Int(0);
      auto it = std::find_if(project->runs.begin(), project->runs.end(),
                             [id](const RunRecord& r) { return r.id == id; });
      if (it != project->runs.end()) it->outcome = outcome.Text(1);
    }
  }

  // Versions 1 to 3 have no run_hits.
  Statement has_hits(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'run_hits'");
  if (!has_hits.ok()) return db.Error();
  if (has_hits.Step() != SQLITE_ROW) return {};
  Statement hit(db, "SELECT run_id, pattern, address, written FROM run_hits ORDER BY run_id, seq");
  if (!hit.ok()) return db.Error();
  while (hit.Step() == SQLITE_ROW) {
    int64_t id = hit.Int(0);
    auto it = std::find_if(project->runs.begin(), project->runs.end(),
                           [id](const RunRecord& r) { return r.id == id; });
    std::vector<uint32_t> written;
    if (!InAddressSpace(hit.Int(2)) || !UnpackWords(hit.Blob(3), &written)) {
      return "a run's pattern hits are damaged";
    }
    if (it == project->runs.end()) continue;
    it->hits.push_back({hit.Text(1), static_cast<ea_t>(hit.Int(2)),
                        std::vector<ea_t>(written.begin(), written.end())});
  }
  return {};
}

// Puts what was read into the kernel's (new, empty) database.
std::string Restore(Loaded& loaded) {
  dravhost::NewDatabase();
  for (const dravhost::Segment& s : loaded.segments) {
    if (!dravhost::AddSegment(s.start, s.end - s.start, s.name, {}, s.segment_class)) {
      return "segment " + s.name + " overlaps another";
    }
  }
  for (const auto& [ea, text] : loaded.names) dravhost::SetName(ea, text);
  for (ea_t ea : loaded.entries) dravhost::AddEntryPoint(ea);
  for (const dravhost::Function& f : loaded.functions) dravhost::AddFunction(f.start, f.end);
  for (int repeatable = 0; repeatable < 2; ++repeatable) {
    for (const auto& [ea, text] : loaded.comments[repeatable]) {
      set_cmt(ea, text.c_str(), repeatable != 0);
    }
  }
  dravhost::ClearXrefs();
  for (const dravhost::Xref& x : loaded.xrefs) dravhost::AddXref(x);
  // The arrays last, so that nothing above leaves its own marks in the flags.
  for (dravhost::Segment& s : loaded.segments) {
    dravhost::Segment* target = dravhost::SegmentAt(s.start);
    target->bytes = std::move(s.bytes);
    target->original = std::move(s.original);
    target->flags = std::move(s.flags);
    target->abits = std::move(s.abits);
  }
  return {};
}

}  // namespace

std::string DefaultDatabasePath(const std::string& input_path) {
  return input_path + ".dravdb";
}

std::string Sha256Hex(const std::vector<uint8_t>& data) {
  wb::files::Sha256 hash;
  hash.Update(data.data(), data.size());
  return hash.FinishHex();
}

bool IdentifyFile(const std::string& path, InputIdentity* identity, std::string* error) {
  const auto failed = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed("cannot read the file");
  struct stat info {};
  // A pipe or a device gives other bytes (or none, or waits forever) when it
  // is read again, so it cannot be the input a database belongs to.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return failed("not a regular file (a pipe, a device or a socket)");
  }
  wb::files::Sha256 hash;
  uint64_t size = 0;
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return failed("cannot read the file");
    }
    if (got == 0) break;
    hash.Update(buffer.data(), static_cast<size_t>(got));
    size += static_cast<uint64_t>(got);
  }
  ::close(fd);
  identity->path = path;
  identity->name = FileName(path);
  identity->size = size;
  identity->sha256 = hash.FinishHex();
  return true;
}

bool DescribeInput(const std::string& path, const wb::Image& image, Project* project,
                   std::string* error) {
  if (image.file_sha256.empty()) {
    if (!IdentifyFile(path, &project->input, error)) return false;
  } else {
    // Identified from the bytes the loader read, without reading them again.
    project->input.path = path;
    project->input.name = FileName(path);
    project->input.size = image.file_size;
    project->input.sha256 = image.file_sha256;
  }
  project->format = ImageFormatName(image.format);
  project->raw_base.reset();
  if (image.format == wb::ImageFormat::Raw && !image.segments.empty()) {
    project->raw_base = image.segments.front().start;
  }
  project->file_map.clear();
  for (const wb::ImageSegment& s : image.segments) {
    if (s.bytes.empty()) continue;
    project->file_map.push_back({s.start, static_cast<uint32_t>(s.bytes.size()), s.file_offset});
  }
  std::sort(project->file_map.begin(), project->file_map.end(),
            [](const FileMapping& a, const FileMapping& b) { return a.start < b.start; });
  return true;
}

std::string CheckInput(const InputIdentity& saved, const InputIdentity& current) {
  if (saved.size == current.size && saved.sha256 == current.sha256) return {};
  std::string name = current.name.empty() ? current.path : current.name;
  std::string text = name + " has changed since its database was made";
  if (saved.size != current.size) {
    text += " (size " + std::to_string(current.size) + ", was " + std::to_string(saved.size) + ")";
  } else {
    text += " (same size, different contents)";
  }
  return text;
}

StoreResult ProbeDatabase(const std::string& path) {
  Connection db;
  StoreResult opened = OpenExisting(path, &db);
  if (!opened.ok()) return opened;
  return Classify(path, db);
}

static StoreResult LoadInto(const std::string& path, Project* project) {
  Connection db;
  StoreResult result = OpenExisting(path, &db);
  if (!result.ok()) return result;
  result = Classify(path, db);
  if (!result.ok()) return result;

  // A read transaction, so that a concurrent save cannot be seen half-done.
  if (db.Exec("BEGIN") != SQLITE_OK) {
    return Fail(StoreStatus::Io, path + ": cannot read: " + db.Error());
  }
  Statement check(db, "PRAGMA quick_check");
  if (!check.ok() || check.Step() != SQLITE_ROW || check.Text(0) != "ok") {
    return Fail(StoreStatus::Corrupt, path + ": the database file is damaged");
  }
  Loaded loaded;
  Project read;
  std::string problem = ReadAll(db, &loaded, &read);
  db.Exec("COMMIT");
  if (problem.empty()) problem = Restore(loaded);
  if (!problem.empty()) {
    return Fail(StoreStatus::Corrupt, path + ": the database file is damaged: " + problem);
  }
  *project = std::move(read);
  return {};
}

StoreResult LoadDatabase(const std::string& path, Project* project) {
  StoreResult result = LoadInto(path, project);
  if (!result.ok()) dravhost::NewDatabase();
  return result;
}

namespace {

// Writes the whole database into a connection that is open on path.
StoreResult WriteInTransaction(Connection& db, const std::string& path, const Project& project) {
  if (db.Exec("BEGIN IMMEDIATE") != SQLITE_OK) {
    return Fail(StoreStatus::Io, path + ": cannot start saving: " + db.Error());
  }
  if (!WriteAll(db, project)) {
    std::string error = db.Error();
    db.Exec("ROLLBACK");
    return Fail(StoreStatus::Io, path + ": cannot save: " + error);
  }
  if (db.Exec("COMMIT") != SQLITE_OK) {
    std::string error = db.Error();
    db.Exec("ROLLBACK");
    return Fail(StoreStatus::Io, path + ": cannot save: " + error);
  }
  return {};
}

bool SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The first save of a database: made whole in a file beside it and renamed
// into place, so that the database either does not exist or is complete. A
// save that dies on the way leaves only the side file, which the next first
// save removes.
StoreResult SaveFirst(const std::string& path, const Project& project) {
  const std::string side = path + ".saving";
  for (const std::string& leftover : {side, side + "-journal"}) ::unlink(leftover.c_str());
  StoreResult result;
  {
    Connection db;
    if (db.Open(side, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) {
      return Fail(StoreStatus::Io, path + ": cannot create the database file: " + db.Error());
    }
    // The rename is what makes the save atomic; a journal would only cost
    // writing everything twice.
    db.Exec("PRAGMA journal_mode = OFF");
    result = WriteInTransaction(db, path, project);
  }
  if (result.ok() && !SyncPath(side, O_RDONLY)) {
    result = Fail(StoreStatus::Io, path + ": cannot save: " + std::strerror(errno));
  }
  if (result.ok() && ::rename(side.c_str(), path.c_str()) != 0) {
    result = Fail(StoreStatus::Io, path + ": cannot save: " + std::strerror(errno));
  }
  if (!result.ok()) {
    ::unlink(side.c_str());
    return result;
  }
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  SyncPath(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
  return result;
}

}  // namespace

StoreResult SaveDatabase(const std::string& path, const Project& project) {
  StoreResult leftover;
  if (FileExists(path)) {
    StoreResult probe = ProbeDatabase(path);
    if (!probe.ok() && probe.status != StoreStatus::NotFound) return probe;
    if (probe.status == StoreStatus::NotFound) {
      // Empty: what a first save that was killed or ran out of disk left
      // (before first saves were made beside the file). Nothing to lose.
      leftover.warning = path + ": replaced the empty database left by an interrupted first save";
    }
  }
  if (!FileExists(path) || !leftover.warning.empty()) {
    StoreResult result = SaveFirst(path, project);
    if (result.ok()) result.warning = leftover.warning;
    return result;
  }
  Connection db;
  if (db.Open(path, SQLITE_OPEN_READWRITE) != SQLITE_OK) {
    return Fail(StoreStatus::Io, path + ": cannot open the database file: " + db.Error());
  }
  return WriteInTransaction(db, path, project);
}

std::optional<uint64_t> FileOffsetOf(const Project& project, ea_t ea) {
  auto it = std::upper_bound(project.file_map.begin(), project.file_map.end(), ea,
                             [](ea_t a, const FileMapping& m) { return a < m.start; });
  if (it == project.file_map.begin()) return std::nullopt;
  --it;
  if (ea - it->start >= it->size) return std::nullopt;
  return it->file_offset + (ea - it->start);
}

std::optional<ea_t> AddressOfFileOffset(const Project& project, uint64_t offset) {
  for (const FileMapping& m : project.file_map) {
    if (offset >= m.file_offset && offset - m.file_offset < m.size) {
      return m.start + static_cast<ea_t>(offset - m.file_offset);
    }
  }
  return std::nullopt;
}

}  // namespace wb::store
