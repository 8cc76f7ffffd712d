// The database file in SQLite.
//
// Schema, format version 8 (PRAGMA user_version = 8; meta.format names the
// format so that any other SQLite file is recognised as not ours):
//
//   meta(key TEXT PRIMARY KEY, value TEXT)
//       format, version, saved_at, input_path, input_name, input_size,
//       input_sha256, image_format, raw_base (absent for a non-raw input),
//       input_stamp (files::FileStamp::Text; absent when the input's stamp
//       could not stand for its contents, and in older files)
//   segments(start INTEGER PRIMARY KEY, end INTEGER, name TEXT, executable INTEGER,
//            class INTEGER, chunks INTEGER)   class: dravhost::SegmentClass (version 1
//                                             had none); chunks: its rows in
//                                             segment_data (version 6)
//   segment_data(start INTEGER, offset INTEGER, data BLOB, digest BLOB,
//                PRIMARY KEY (start, offset))
//       a segment in chunks of kChunk addresses from offset on (the last one
//       may be shorter): data is the chunk's bytes, then its flags (one byte
//       each: dravhost::FlagArray::Pack), then its analysis bits, as one
//       zstd frame; digest is the XXH3-128 (canonical, 16 bytes) of the
//       uncompressed data seeded with start << 32 | offset (ChunkDigest).
//       (Versions 6 and 7: deflated, and the SHA-256 of start and offset
//       (little-endian 32-bit) and the data; read, and replaced at the next
//       save.) A chunk where no byte has a value, a flag or an
//       analysis bit has no row (a 256 MiB bss costs nothing). A save
//       rewrites only the chunks that changed, so saving after a run that
//       patched a few bytes writes a few chunks.
//       (Versions 1 to 5: columns bytes, original, flags, abits, every chunk
//       stored, the flags four bytes each; read, and replaced at the next
//       save.)
//       Index segment_digests(start, offset, digest) holds the digests
//       apart from the frames, so that an open reads a few pages of it and
//       none of the frames. A file without it (saved before it was made) is
//       read through the rows, and has it from its next save on.
//   originals(start INTEGER PRIMARY KEY, data BLOB)     the bytes whose value differs
//                                                         from the one they were loaded
//                                                         with: offset (little-endian
//                                                         32-bit) and original value,
//                                                         5 bytes each, one zstd
//                                                         frame (versions 6 and 7: deflated)
//   checksums(name TEXT PRIMARY KEY, sum INTEGER)           CRC-32 of every row of every
//                                                           other table but segment_data
//                                                           (see ChecksumOf), whoever
//                                                           added the table (version 6)
//   names(ea INTEGER PRIMARY KEY, name TEXT)
//   entry_points(seq INTEGER PRIMARY KEY, ea INTEGER)      in the kernel's order
//   functions(start INTEGER PRIMARY KEY, end INTEGER)      the function table; version 5 on
//   comments(ea INTEGER, repeatable INTEGER, text TEXT, PRIMARY KEY (ea, repeatable))
//   xrefs(seq INTEGER PRIMARY KEY, refs BLOB)               cross-references in chunks of
//                                                           up to kXrefsPerRow, in AllXrefs'
//                                                           order, encoded in columns of
//                                                           deltas (EncodeXrefs) as one zstd
//                                                           frame; an analysed program has
//                                                           millions, too many for a row
//                                                           each. (Versions 1 to 6: 9 plain
//                                                           bytes each: from, to (little-
//                                                           endian 32-bit) and the kind.)
//   file_map(start INTEGER PRIMARY KEY, size INTEGER, file_offset INTEGER)
//   runs(id INTEGER PRIMARY KEY, time TEXT, changed BLOB)   changed: little-endian
//                                                           32-bit addresses, ascending
//   run_answers(run_id INTEGER, seq INTEGER, answer TEXT, PRIMARY KEY (run_id, seq))
//   run_outcomes(run_id INTEGER PRIMARY KEY, outcome TEXT)  only runs that did not end
//                                                           normally (version 3)
//   run_hit_lists(run_id INTEGER PRIMARY KEY, hits INTEGER, size INTEGER, data BLOB)
//                                                   the run's "found" messages, in order,
//                                                   packed (HitList::Pack), one zstd
//                                                   frame (version 7: deflated); size:
//                                                   before compression (version 7)
//       (versions 4 to 6 kept a row per message in run_hits(run_id, seq,
//       pattern, address, written), read and replaced at the next save;
//       versions 1 to 3 none, read as runs without hits)
//
// A save writes the whole state again (unchanged chunks of segment_data, and
// the rows of the runs the file already holds, are left as they are) inside
// one BEGIN IMMEDIATE ... COMMIT; SQLite's rollback
// journal makes that atomic, so a process killed during a save leaves the
// state of the previous save. A file is only written after it has been
// recognised as ours and of a version this one reads. Loading verifies every
// digest and checksum (of a file of version 6 on), and a file that fails one is
// reported as damaged.
#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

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
    static const bool configured = Configure();
    (void)configured;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db_, 5000);
    return rc;
  }
  sqlite3* get() const { return db_; }
  std::string Error() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
  int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

 private:
  // Once, before SQLite sets itself up (it refuses afterwards, when some
  // other part of the process opened a connection first; the defaults then
  // stay, which only cost time).
  // - No page cache made in advance: SQLite would take room for 20 pages at
  //   the first read and write a header into each, touching 84 KB of fresh
  //   memory at once; its pages come from the heap as they are read (an
  //   open reads a few dozen, a command later a few chunks).
  // - No count of the memory in use, which takes a lock at every
  //   allocation; nothing here asks for it.
  static bool Configure() {
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }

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
  int Step() { return last_ = sqlite3_step(s_); }
  // Whether the last Step went through every row without an error.
  bool Finished() const { return last_ == SQLITE_DONE; }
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
  int ColumnCount() { return sqlite3_column_count(s_); }
  // The index of the result column of that name, or -1.
  int Column(std::string_view name) {
    for (int i = 0; i < ColumnCount(); ++i) {
      if (const char* at = sqlite3_column_name(s_, i); at && name == at) return i;
    }
    return -1;
  }
  // What the connection said of the last thing that failed.
  std::string Error() const {
    sqlite3* db = s_ ? sqlite3_db_handle(s_) : nullptr;
    return db ? sqlite3_errmsg(db) : "out of memory";
  }
  // A column's stored form: the blob, or the text of any other value.
  const void* RawBytes(int i) {
    return Type(i) == SQLITE_BLOB ? sqlite3_column_blob(s_, i) : sqlite3_column_text(s_, i);
  }
  int ByteCount(int i) { return sqlite3_column_bytes(s_, i); }
  template <size_t N>
  bool BlobEquals(int i, const std::array<uint8_t, N>& digest) {
    return BlobEquals(i, digest.data(), digest.size());
  }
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
  // Finalizes the statement before it goes out of scope: its memory is
  // then taken by the next statement prepared, not fresh memory.
  void Close() {
    sqlite3_finalize(s_);
    s_ = nullptr;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_ERROR;
  int last_ = SQLITE_OK;
};

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS segments(start INTEGER PRIMARY KEY, end INTEGER NOT NULL,"
    " name TEXT NOT NULL, executable INTEGER NOT NULL, class INTEGER NOT NULL,"
    " chunks INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS segment_data(start INTEGER NOT NULL, offset INTEGER NOT NULL,"
    " data BLOB NOT NULL, digest BLOB NOT NULL, PRIMARY KEY (start, offset))",
    // The digests apart from the frames: a row keeps its digest behind its
    // frame, at the end of a chain of overflow pages, and an open that read
    // them from the rows would walk through most of the file.
    "CREATE INDEX IF NOT EXISTS segment_digests ON segment_data(start, offset, digest)",
    "CREATE TABLE IF NOT EXISTS originals(start INTEGER PRIMARY KEY, data BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS checksums(name TEXT PRIMARY KEY, sum INTEGER NOT NULL)",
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
    "CREATE TABLE IF NOT EXISTS run_hit_lists(run_id INTEGER PRIMARY KEY,"
    " hits INTEGER NOT NULL, size INTEGER NOT NULL, data BLOB NOT NULL)",
};

constexpr size_t kChunk = size_t{1} << 16;
constexpr size_t kXrefsPerRow = size_t{1} << 20;
constexpr size_t kXrefSize = 9;

// Emptied and written again at every save; segment_data is updated in place.
const char* const kTables[] = {
    "meta",  "segments", "originals", "names",       "entry_points", "functions",     "comments",
    "xrefs", "file_map", "runs",      "run_answers", "run_outcomes", "run_hit_lists", "checksums"};

// Chunks are whole pages of the kernel's arrays.
static_assert(kChunk % dravhost::PagedArray<uint8_t>::kPageSize == 0);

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

// What Classify found out of a file of ours, for the open that reads it.
struct FileSchema {
  int64_t version = 0;              // the format version
  std::vector<std::string> tables;  // the tables it has, by name
};

// Decides what kind of file an open connection holds. NotFound means an empty
// SQLite file (a file of 0 bytes, or a first save that was rolled back): it
// holds nothing to lose and may be written. With schema, a file of ours
// also tells its version and tables there.
StoreResult Classify(const std::string& path, Connection& db, FileSchema* schema = nullptr) {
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

  Statement tables(db, "SELECT type, name FROM sqlite_master");
  std::vector<std::string> names;
  int64_t entries = 0;
  while (tables.ok() && (rc = tables.Step()) == SQLITE_ROW) {
    ++entries;
    if (tables.Text(0) == "table") names.push_back(tables.Text(1));
  }
  if (!tables.ok() || !tables.Finished()) {
    return Fail(StoreStatus::Corrupt, path + ": the database file is damaged: " + db.Error());
  }
  if (entries == 0 && user_version == 0) {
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
  if (schema) *schema = {user_version, std::move(names)};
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
// before a save writes them; the caller holds the transaction. The chunks of
// versions 1 to 7 are dropped: the save writes them all again.
bool UpgradeTables(Connection& db) {
  if (HasColumn(db, "segments", "end") && !HasColumn(db, "segments", "class") &&
      db.Exec("ALTER TABLE segments ADD COLUMN class INTEGER NOT NULL DEFAULT 0") != SQLITE_OK) {
    return false;
  }
  if (HasColumn(db, "segments", "end") && !HasColumn(db, "segments", "chunks") &&
      db.Exec("ALTER TABLE segments ADD COLUMN chunks INTEGER NOT NULL DEFAULT 0") != SQLITE_OK) {
    return false;
  }
  if (db.Exec("DROP TABLE IF EXISTS run_hits") != SQLITE_OK) return false;
  if (HasColumn(db, "segment_data", "bytes")) {
    return db.Exec("DROP TABLE segment_data") == SQLITE_OK;
  }
  // The chunks of versions 6 and 7 are compressed and digested otherwise.
  Statement version(db, "PRAGMA user_version");
  if (!version.ok() || version.Step() != SQLITE_ROW) return false;
  const int64_t was = version.Int(0);
  return (was != 6 && was != 7) || db.Exec("DELETE FROM segment_data") == SQLITE_OK;
}

// Whether any byte of the segment has a value.
bool AnyValued(const dravhost::Segment& s) {
  const dravhost::PagedArray<uint8_t>& bits = s.flags.bits;
  for (size_t k = 0; k < bits.page_count(); ++k) {
    const size_t first = k * bits.kPageSize;
    for (size_t i = first; i < first + bits.page_length(k); ++i) {
      if (dravhost::FlagArray::Unpack(bits.get(i)) & FF_IVL) return true;
      if (bits.page_even(k)) break;
    }
  }
  return false;
}

// The class a segment of a version 1 file had without saying it.
dravhost::SegmentClass ClassOf(const dravhost::Segment& s) {
  if (s.executable) return dravhost::SegmentClass::Code;
  return AnyValued(s) ? dravhost::SegmentClass::Data : dravhost::SegmentClass::Bss;
}

// Format 8 compresses with zstd at its fastest level: better than zlib's
// fastest and several times faster to inflate, which is most of an open.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  if (ZSTD_isError(size)) return {};
  out.resize(size);
  return out;
}

// A run's hits packed (HitList::Pack) and compressed as Compress does, a
// piece at a time: only the frame is ever whole in memory, not the packed
// form beside it (a range run over a large input has millions of hits).
// *size: the packed form's size. False when zstd fails.
bool CompressHits(const HitList& hits, std::vector<uint8_t>* frame, uint64_t* size) {
  *size = 0;
  hits.PackInPieces([&](std::span<const uint8_t> piece) {
    *size += piece.size();
    return true;
  });
  const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(),
                                                                   ZSTD_freeCCtx);
  // The size in the frame's header, as a whole-buffer compression puts it:
  // the reader checks it against the row's.
  if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context.get(), *size))) {
    return false;
  }
  frame->clear();
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  const auto feed = [&](std::span<const uint8_t> piece, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer made{out.data(), out.size(), 0};
      const size_t left = ZSTD_compressStream2(context.get(), &made, &in, mode);
      if (ZSTD_isError(left)) return false;
      frame->insert(frame->end(), out.data(), out.data() + made.pos);
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return true;
    }
  };
  return hits.PackInPieces([&](std::span<const uint8_t> piece) {
    return feed(piece, ZSTD_e_continue);
  }) && feed({}, ZSTD_e_end);
}

// Inflates a zstd frame into out: exactly size bytes when size is given,
// else whatever the frame holds up to limit. False when it does not make them.
bool Decompress(const void* data, size_t stored, std::optional<size_t> size, size_t limit,
                std::vector<uint8_t>* out) {
  const unsigned long long holds = ZSTD_getFrameContentSize(data, stored);
  if (holds == ZSTD_CONTENTSIZE_ERROR || holds == ZSTD_CONTENTSIZE_UNKNOWN) return false;
  if (size ? holds != *size : holds > limit) return false;
  out->resize(static_cast<size_t>(holds));
  // One context for every frame: making one per call (ZSTD_decompress)
  // costs more than inflating a chunk. Like the kernel, for one thread.
  static const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(),
                                                                          ZSTD_freeDCtx);
  if (!context) return false;
  const size_t got = ZSTD_decompressDCtx(context.get(), out->data(), out->size(), data, stored);
  return !ZSTD_isError(got) && got == holds;
}

// The zlib streams of formats 6 and 7, read from older files.
// Inflates data of unknown size, at most limit bytes.
bool UncompressAny(const void* data, size_t size, size_t limit, std::vector<uint8_t>* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  out->clear();
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = static_cast<uInt>(size);
  int rc = Z_OK;
  uint8_t buffer[1 << 15];
  while (rc == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), buffer, buffer + (sizeof buffer - z.avail_out));
    if (out->size() > limit) rc = Z_DATA_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_DATA_ERROR;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Inflates into exactly size bytes; false when the data does not make them.
bool Uncompress(const void* data, size_t stored, size_t size, std::vector<uint8_t>* out) {
  out->resize(size);
  uLongf got = size;
  return uncompress(out->data(), &got, static_cast<const Bytef*>(data), stored) == Z_OK &&
         got == size;
}

using Pages = dravhost::PagedArray<uint8_t>;

// One chunk of a segment as stored before compression: its bytes, then the
// packed flags, then the analysis bits, a page at a time: a page whose
// entries are all one value (flags and analysis bits of bytes never
// analysed, a stretch of zeros) as 0 and the value, any other as 1 and its
// entries. Formats 6 and 7 stored the three arrays whole, n entries each.
void ChunkContent(const dravhost::Segment& s, size_t offset, size_t n, std::vector<uint8_t>* out) {
  out->clear();
  for (const Pages* array : {&s.bytes, &s.flags.bits, &s.abits}) {
    for (size_t k = offset >> Pages::kPageBits; k << Pages::kPageBits < offset + n; ++k) {
      if (array->page_even(k)) {
        out->insert(out->end(), {uint8_t{0}, array->page_fill(k)});
        continue;
      }
      out->push_back(1);
      const size_t length = array->page_length(k);
      out->resize(out->size() + length);
      array->Read(k << Pages::kPageBits, length, out->data() + out->size() - length);
    }
  }
}

// At most what ChunkContent makes of n entries.
size_t ChunkContentLimit(size_t n) {
  return 3 * (n + 2 * ((n + Pages::kPageSize - 1) >> Pages::kPageBits));
}

// The pages a chunk covers in each of its arrays, at most.
constexpr size_t kChunkPages = kChunk / Pages::kPageSize;

// Reads what ChunkContent made of the n entries at offset: for each array
// (0: bytes, 1: flags, 2: analysis bits) and each page of the chunk in turn,
// visit(array, page in the chunk, entries or null, fill, length). False when
// content is not that.
template <typename Visit>
bool ParseChunkContent(const std::vector<uint8_t>& content, size_t offset, size_t n, Visit visit) {
  const uint8_t* p = content.data();
  const uint8_t* const end = p + content.size();
  for (int array = 0; array < 3; ++array) {
    for (size_t k = offset >> Pages::kPageBits; k << Pages::kPageBits < offset + n; ++k) {
      const size_t length = std::min(Pages::kPageSize, offset + n - (k << Pages::kPageBits));
      const size_t page = k - (offset >> Pages::kPageBits);
      if (end - p >= 2 && p[0] == 0) {
        visit(array, page, nullptr, p[1], length);
        p += 2;
      } else if (end - p >= 1 && p[0] == 1 && static_cast<size_t>(end - p - 1) >= length) {
        visit(array, page, p + 1, uint8_t{0}, length);
        p += 1 + length;
      } else {
        return false;
      }
    }
  }
  return p == end;
}

// The digest of a chunk names its place too (as the seed), so that a chunk
// moved to another place does not pass for the one that belongs there.
// XXH3 with 128 bits: a flipped bit is found as surely as with SHA-256 (this
// guards against damage, not against someone forging a chunk) at a
// twentieth of the time, which lets every open check every chunk.
using Digest = std::array<uint8_t, sizeof(XXH128_canonical_t)>;
Digest ChunkDigest(ea_t start, size_t offset, const std::vector<uint8_t>& content) {
  const uint64_t seed = uint64_t{start} << 32 | static_cast<uint32_t>(offset);
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_withSeed(content.data(), content.size(), seed));
  Digest digest;
  std::memcpy(digest.data(), &canonical, digest.size());
  return digest;
}

// The digest of formats 6 and 7: SHA-256 of the place and the content.
wb::files::Sha256::Digest ChunkDigestSha256(ea_t start, size_t offset,
                                            const std::vector<uint8_t>& content) {
  uint8_t place[8];
  for (int b = 0; b < 4; ++b) {
    place[b] = static_cast<uint8_t>(start >> (8 * b));
    place[4 + b] = static_cast<uint8_t>(offset >> (8 * b));
  }
  wb::files::Sha256 hash;
  hash.Update(place, sizeof place);
  hash.Update(content.data(), content.size());
  return hash.Finish();
}

// The pages of the chunk at offset.
std::pair<size_t, size_t> ChunkPages(size_t offset, size_t n) {
  return {offset >> Pages::kPageBits, (offset + n + Pages::kPageSize - 1) >> Pages::kPageBits};
}

// Whether a chunk holds nothing: no byte has a value, a flag or an
// analysis bit. Such chunks are not stored (the bss of a program). Pages
// still pending on a stored chunk are loaded only when it matters: a chunk
// whose pages all still wait for what the file holds is what the file holds,
// and the file stores no blank chunk.
bool ChunkIsBlank(const dravhost::Segment& s, size_t offset, size_t n) {
  const auto [first, last] = ChunkPages(offset, n);
  const Pages* const arrays[] = {&s.bytes, &s.flags.bits, &s.abits};
  const uint8_t blank[] = {0xFF, 0, 0};
  size_t pending = 0;
  for (size_t k = first; k < last; ++k) {
    for (int a = 0; a < 3; ++a) {
      if (arrays[a]->page_pending(k)) {
        ++pending;
      } else if (!arrays[a]->page_even(k) || arrays[a]->page_fill(k) != blank[a]) {
        return false;
      }
    }
  }
  if (pending == 3 * (last - first)) return false;
  for (size_t k = first; pending > 0 && k < last; ++k) {
    for (int a = 0; a < 3; ++a) {
      if (!arrays[a]->page_even(k) || arrays[a]->page_fill(k) != blank[a]) return false;
    }
  }
  return true;
}

// Told of a chunk found damaged when it is first used (see StoredChunk).
DamageHandler g_damage_handler = nullptr;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// The database file a lazily opened database (Check::WhenUsed) reads its
// chunks from when they are first used: the connection of the open, kept.
// It lives as long as any chunk that may still need it.
//
// Only the chunks' digests are read when the file is opened; each chunk's
// compressed frame is read when the chunk is first used, and must match
// the digest read at the open. So a frame that changed since (damage, or a
// save of another process that does not hold the lock: one that only reads
// does not take it) is never taken; the message tells the two apart by
// whether the file is still the one opened.
//
// A save of this process to the same file replaces the rows of the chunks
// that changed (and removes those now blank). It reads each of them first,
// to compare or pack its contents, or to compare the originals with the
// bytes; that inflates the chunk for every copy pending on it, from the
// file as it was: the saving transaction keeps what it writes in memory
// until it commits (cache_spill off), so the file stays readable and
// unchanged until then.
class ChunkSource {
 public:
  explicit ChunkSource(std::string path) : path_(std::move(path)) {}

  Connection& db() { return db_; }
  const std::string& path() const { return path_; }

  // After the open has read the file; and after a save of this process to
  // it (Saved), which changes it knowingly.
  void Opened() { opened_ = Stat(); }
  void Saved(const std::string& path) {
    if (SameFile(path)) opened_ = Stat();
  }
  // Whether path names this file (the same inode).
  bool SameFile(const std::string& path) const {
    const std::optional<FileIdentity> a = IdentityOf(path), b = IdentityOf(path_);
    return a && b && a->device == b->device && a->inode == b->inode;
  }
  // Whether the file was changed by someone else since it was opened.
  bool ChangedSinceOpen() const { return Stat() != opened_; }

  // Reads the stored frame of the chunk at (start, offset) through db (the
  // source's connection, or a saving one): empty when it cannot.
  static std::string ReadFrame(Connection& db, ea_t start, size_t offset,
                               std::vector<uint8_t>* frame) {
    Statement row(db, "SELECT data FROM segment_data WHERE start = ? AND offset = ?");
    if (!row.ok()) return "cannot be read: " + db.Error();
    row.Bind(1, int64_t{start});
    row.Bind(2, static_cast<int64_t>(offset));
    const int rc = row.Step();
    if (rc == SQLITE_DONE) return "has missing contents";
    if (rc != SQLITE_ROW) return "cannot be read: " + db.Error();
    if (row.Type(0) != SQLITE_BLOB) return "has damaged contents";
    const auto* data = static_cast<const uint8_t*>(row.RawBytes(0));
    frame->assign(data, data + row.ByteCount(0));
    return {};
  }

 private:
  // The file's inode and SQLite's change counter (bytes 24 to 27 of the
  // file, counted up by every transaction that changes it; a time could
  // stay the same across two changes in one tick).
  struct Status {
    dev_t device = 0;
    ino_t inode = 0;
    uint32_t changes = 0;
    bool operator==(const Status&) const = default;
  };
  Status Stat() const {
    Status status;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return status;
    struct stat info {};
    uint8_t counter[4] = {};
    if (::fstat(fd, &info) == 0 && ::pread(fd, counter, 4, 24) == 4) {
      status = {info.st_dev, info.st_ino,
                uint32_t{counter[0]} << 24 | uint32_t{counter[1]} << 16 |
                    uint32_t{counter[2]} << 8 | counter[3]};
    }
    ::close(fd);
    return status;
  }

  Connection db_;
  std::string path_;
  Status opened_;
};

// The source of the database last opened lazily, while it lives.
std::weak_ptr<ChunkSource> g_source;

// Tells the damage handler of a part of the database found damaged (what:
// "segment .text has damaged contents") when it was first used, or of the
// file changed by another process since the open.
void ReportDamage(const ChunkSource& source, const std::string& what) {
  const std::string error =
      source.ChangedSinceOpen()
          ? source.path() +
                ": the database file was changed by another process while this one used it; run "
                "the command again"
          : source.path() + ": the database file is damaged: " + what;
  if (g_damage_handler) {
    g_damage_handler(error);
  } else {
    // Nothing of a damaged part may be used, and nobody asked to hear of it.
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
}

class StoredChunk;

// What the chunks of one segment of a file of format 8 share: where they
// are read from, and the three sources (of the bytes, flags and analysis
// bits) that every page of the segment's arrays is pending on. A page
// points to its array's source but shares the ownership of its own chunk
// (std::shared_ptr's aliasing constructor), so a chunk, and what it
// inflated, lives while any page anywhere is pending on it, and the
// source finds the chunk of a page from the page's index. An open makes
// one chunk per 64 KiB of every segment: this keeps each of them small.
class StoredSegment {
 public:
  // source: null for a full check.
  StoredSegment(std::shared_ptr<ChunkSource> source, std::string name, ea_t start, size_t size)
      : source_(std::move(source)),
        name_(std::move(name)),
        start_(start),
        size_(size),
        chunks_((size + kChunk - 1) / kChunk),
        pending_{Pending(this, 0), Pending(this, 1), Pending(this, 2)} {}
  StoredSegment(const StoredSegment&) = delete;
  StoredSegment& operator=(const StoredSegment&) = delete;

 private:
  friend class StoredChunk;

  class Pending final : public dravhost::PendingPage<uint8_t> {
   public:
    Pending(StoredSegment* segment, int array) : segment_(segment), array_(array) {}
    void Load(size_t k, uint8_t* fill, std::shared_ptr<uint8_t[]>* data) const override;

   private:
    StoredSegment* segment_;
    int array_;
  };

  std::shared_ptr<ChunkSource> source_;
  std::string name_;
  ea_t start_;
  size_t size_;
  // By offset / kChunk. A page pending on a chunk keeps it alive, so the
  // chunk of a page being loaded is always here.
  std::vector<StoredChunk*> chunks_;
  std::array<Pending, 3> pending_;  // of the bytes, flags, analysis bits
};

// A chunk of a file of format 8 as the open found it: its digest, not its
// contents. The pages it covers in the segment's bytes, flags and analysis
// bits are pending on it (and so are those of their copies: the originals,
// what the file is known to hold), and the first use of any of them reads
// the chunk's frame (ChunkSource), inflates it and checks it against the
// digest. So an open costs little more than reading the file's other
// tables, and a command pays for the chunks it uses; a chunk never used is
// never read.
//
// A chunk that does not match its digest gives none of its contents: it is
// reported to the damage handler, which normally ends the program, and when
// that returns (a test) its addresses hold nothing (no value, no flag).
class StoredChunk {
 public:
  StoredChunk(std::shared_ptr<StoredSegment> segment, size_t offset, const Digest& digest)
      : segment_(std::move(segment)), offset_(static_cast<uint32_t>(offset)), digest_(digest) {
    segment_->chunks_[offset / kChunk] = this;
  }
  StoredChunk(const StoredChunk&) = delete;
  StoredChunk& operator=(const StoredChunk&) = delete;

  // Makes the chunk's pages of s pending on it (the arrays sized and blank).
  static void Attach(const std::shared_ptr<StoredChunk>& chunk, dravhost::Segment* s) {
    Pages* const arrays[] = {&s->bytes, &s->flags.bits, &s->abits};
    const size_t first = chunk->offset_ >> Pages::kPageBits;
    const size_t end = size_t{chunk->offset_} + chunk->size();
    for (int array = 0; array < 3; ++array) {
      // Shares the chunk's ownership: the chunk lives while any page
      // anywhere is pending on it.
      const std::shared_ptr<const dravhost::PendingPage<uint8_t>> pending(
          chunk, &chunk->segment_->pending_[array]);
      for (size_t k = first; k << Pages::kPageBits < end; ++k) {
        arrays[array]->SetPending(k, pending);
      }
    }
  }

  // Reads, inflates and checks the chunk, once: empty when it is whole,
  // else what is wrong (after which it holds nothing).
  std::string Inflate() {
    if (contents_) return contents_->problem;
    // Only while it is inflated: every chunk inflated would otherwise hold
    // its compressed frame to the end.
    std::vector<uint8_t> frame;
    std::string problem =
        ChunkSource::ReadFrame(segment_->source_->db(), segment_->start_, offset_, &frame);
    if (!problem.empty()) {
      Blank(problem);
      return problem;
    }
    return Inflate(frame.data(), frame.size());
  }

  // Inflates a frame read by the open (a full check) and checks it.
  std::string Inflate(const uint8_t* frame, size_t size) {
    // One buffer for every chunk; like the kernel, for one thread.
    static std::vector<uint8_t> content;
    contents_ = std::make_unique<Contents>();
    std::string problem;
    const size_t n = this->size();
    if (!Decompress(frame, size, std::nullopt, ChunkContentLimit(n), &content)) {
      problem = "has damaged contents";
    } else if (ChunkDigest(segment_->start_, offset_, content) != digest_) {
      problem = "has damaged contents (a chunk does not match its digest)";
    } else if (!ParseChunkContent(
                   content, offset_, n,
                   [&](int array, size_t k, const uint8_t* entries, uint8_t fill, size_t length) {
                     Page& page = contents_->pages[array][k];
                     // Entries all of one value are kept as that value, as a
                     // write of them would keep them.
                     if (!entries || std::all_of(entries, entries + length,
                                                 [&](uint8_t v) { return v == entries[0]; })) {
                       page.fill = entries ? entries[0] : fill;
                       return;
                     }
                     page.data = std::make_shared_for_overwrite<uint8_t[]>(Pages::kPageSize);
                     std::memcpy(page.data.get(), entries, length);
                   })) {
      problem = "has damaged contents";
    }
    if (!problem.empty()) Blank(problem);
    return problem;
  }

  // Page k of the chunk (counted from its first) in array (0 bytes, 1
  // flags, 2 analysis bits), inflated first when it is not yet.
  void Load(int array, size_t k, uint8_t* fill, std::shared_ptr<uint8_t[]>* data) {
    if (!contents_) {
      if (const std::string problem = Inflate(); !problem.empty()) {
        ReportDamage(*segment_->source_, "segment " + segment_->name_ + " " + problem);
      }
    }
    *fill = contents_->pages[array][k].fill;
    *data = contents_->pages[array][k].data;
  }

 private:
  size_t size() const { return std::min(kChunk, segment_->size_ - offset_); }

  // Nothing of a damaged chunk: no value, no flag, no analysis bit.
  void Blank(const std::string& problem) {
    if (!contents_) contents_ = std::make_unique<Contents>();
    for (int array = 0; array < 3; ++array) {
      for (Page& page : contents_->pages[array]) {
        page = {array == 0 ? uint8_t{0xFF} : uint8_t{0}, nullptr};
      }
    }
    contents_->problem = problem;
  }

  struct Page {
    uint8_t fill = 0;
    std::shared_ptr<uint8_t[]> data;
  };
  // What an inflated chunk holds, or what is wrong with it.
  struct Contents {
    std::array<std::array<Page, kChunkPages>, 3> pages;
    std::string problem;
  };

  std::shared_ptr<StoredSegment> segment_;
  uint32_t offset_;  // in the segment, which is at most 4 GiB
  Digest digest_;
  std::unique_ptr<Contents> contents_;  // made when inflated
};

void StoredSegment::Pending::Load(size_t k, uint8_t* fill, std::shared_ptr<uint8_t[]>* data) const {
  segment_->chunks_[k / kChunkPages]->Load(array_, k % kChunkPages, fill, data);
}

// What the file at a path held after this process last saved or loaded it:
// copies of the segments' arrays, which share their pages with the kernel's
// until either changes (PagedArray), and the file's identity then. While the
// file is still that one (the lock file keeps other processes away), a chunk
// whose pages are all still shared is known to be stored as it is, without
// reading or hashing it: saving after a small change reads and writes only
// the chunks the change touched.
// The same goes for the tables that are large: the cross-references are
// known to be stored as they are while the kernel's XrefsStamp stays, and
// the originals while no page of the bytes or the originals changed.
struct StoredArrays {
  ea_t end = 0;
  Pages bytes, original, flags, abits;
};
struct StoredFile {
  std::string path;
  struct stat identity {};
  std::map<ea_t, StoredArrays> segments;
  uint64_t xrefs_stamp = 0;
  // The runs the file holds: id and count of hits, in order (RememberRuns).
  std::vector<std::pair<int64_t, uint64_t>> runs;
};

StoredFile& LastStored() {
  static StoredFile stored;
  return stored;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Remembers the kernel's arrays as what the file at path now holds.
void RememberStored(const std::string& path) {
  StoredFile& stored = LastStored();
  stored.segments.clear();
  if (::stat(path.c_str(), &stored.identity) != 0) {
    stored.path.clear();
    return;
  }
  stored.path = path;
  for (const dravhost::Segment& s : dravhost::Segments()) {
    stored.segments[s.start] = {s.end, s.bytes, s.original, s.flags.bits, s.abits};
  }
  stored.xrefs_stamp = dravhost::XrefsStamp();
}

// Remembers project's runs as those the file last remembered holds.
void RememberRuns(const Project& project) {
  std::vector<std::pair<int64_t, uint64_t>>& runs = LastStored().runs;
  runs.clear();
  for (const RunRecord& r : project.runs) runs.emplace_back(r.id, r.hits.size());
}

void ForgetStored() {
  LastStored().path.clear();
  LastStored().segments.clear();
  LastStored().runs.clear();
}

// Whether the file at path is the one last saved or loaded here. Asked
// before a save writes anything.
bool KnownFile(const std::string& path) {
  const StoredFile& stored = LastStored();
  struct stat now {};
  return stored.path == path && ::stat(path.c_str(), &now) == 0 && SameFile(now, stored.identity);
}

// The stored copy of s, when the file is known (KnownFile) and holds s.
const StoredArrays* KnownStored(bool known, const dravhost::Segment& s) {
  if (!known) return nullptr;
  const StoredFile& stored = LastStored();
  auto it = stored.segments.find(s.start);
  return it != stored.segments.end() && it->second.end == s.end ? &it->second : nullptr;
}

// Writes the chunks of a segment whose content differs from what the file
// holds: each stored with the digest of its content, which tells an
// unchanged chunk without reading it back and a damaged one when loading.
bool WriteChunks(Connection& db, const dravhost::Segment& s, const StoredArrays* known) {
  Statement stored(db, "SELECT digest FROM segment_data WHERE start = ? AND offset = ?");
  Statement chunk(db,
                  "INSERT OR REPLACE INTO segment_data(start, offset, data, digest)"
                  " VALUES (?, ?, ?, ?)");
  Statement drop(db, "DELETE FROM segment_data WHERE start = ? AND offset = ?");
  if (!stored.ok() || !chunk.ok() || !drop.ok()) return false;
  const size_t size = s.end - s.start;
  std::vector<uint8_t> content;
  for (size_t offset = 0; offset < size; offset += kChunk) {
    const size_t n = std::min(kChunk, size - offset);
    if (known) {
      const auto [first, last] = ChunkPages(offset, n);
      bool same = true;
      for (size_t k = first; same && k < last; ++k) {
        same = s.bytes.page_same(known->bytes, k) && s.flags.bits.page_same(known->flags, k) &&
               s.abits.page_same(known->abits, k);
      }
      if (same) continue;
    }
    const bool blank = ChunkIsBlank(s, offset, n);
    Digest digest{};
    if (!blank) {
      ChunkContent(s, offset, n, &content);
      digest = ChunkDigest(s.start, offset, content);
    }
    stored.Bind(1, int64_t{s.start});
    stored.Bind(2, static_cast<int64_t>(offset));
    const bool present = stored.Step() == SQLITE_ROW;
    const bool same = present && !blank && stored.BlobEquals(0, digest.data(), digest.size());
    stored.Reset();
    if (same || (blank && !present)) continue;
    Statement& write = blank ? drop : chunk;
    write.Bind(1, int64_t{s.start});
    write.Bind(2, static_cast<int64_t>(offset));
    std::vector<uint8_t> packed;
    if (!blank) {
      packed = Compress(content);
      if (packed.empty()) return false;
      chunk.Bind(3, packed.data(), packed.size());
      chunk.Bind(4, digest.data(), digest.size());
    }
    if (!write.Run()) return false;
  }
  return true;
}

// The bytes of a segment whose value differs from their original, packed as
// the originals table keeps them (before compression).
std::vector<uint8_t> PackOriginals(const dravhost::Segment& s) {
  std::vector<uint8_t> packed;
  std::vector<uint8_t> now(Pages::kPageSize), was(Pages::kPageSize);
  for (size_t k = 0; k < s.bytes.page_count(); ++k) {
    if (s.bytes.page_same(s.original, k)) continue;
    const size_t first = k * Pages::kPageSize, n = s.bytes.page_length(k);
    s.bytes.Read(first, n, now.data());
    s.original.Read(first, n, was.data());
    for (size_t i = 0; i < n; ++i) {
      if (now[i] == was[i]) continue;
      for (int b = 0; b < 4; ++b) packed.push_back(static_cast<uint8_t>((first + i) >> (8 * b)));
      packed.push_back(was[i]);
    }
  }
  return packed;
}

// Whether the originals table already holds what the segments' originals
// are: the file is known and no page of the bytes or of the originals has
// changed since, in any segment.
bool OriginalsStored(bool known) {
  if (!known || LastStored().segments.size() != dravhost::Segments().size()) return false;
  for (const dravhost::Segment& s : dravhost::Segments()) {
    const StoredArrays* stored = KnownStored(known, s);
    if (!stored) return false;
    for (size_t k = 0; k < s.bytes.page_count(); ++k) {
      if (!s.bytes.page_same(stored->bytes, k) || !s.original.page_same(stored->original, k)) {
        return false;
      }
    }
  }
  return true;
}

// crc carried on over the row rows stands on: each column's type, then its
// stored form (for a number, its text). The type is taken first: taking the
// text of a number makes it text as well. An integer's text is written
// here, as SQLite writes it (plain decimal): SQLite would allocate it.
uLong CrcRow(Statement& rows, uLong crc) {
  const int columns = rows.ColumnCount();
  for (int i = 0; i < columns; ++i) {
    const int type = rows.Type(i);
    const auto tag = static_cast<uint8_t>(type);
    crc = crc32(crc, &tag, 1);
    if (type == SQLITE_INTEGER) {
      char text[24];
      const char* end = std::to_chars(text, text + sizeof text, rows.Int(i)).ptr;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(text), static_cast<uInt>(end - text));
      continue;
    }
    const void* data = rows.RawBytes(i);
    const auto n = static_cast<uInt>(rows.ByteCount(i));
    if (n) crc = crc32(crc, static_cast<const Bytef*>(data), n);
  }
  return crc;
}

// A CRC-32 of every row of every table but the chunks (which carry their own
// digests) and this table, kept in checksums and verified when loading, so a
// flipped bit in a name, a comment or a run record does not pass unnoticed.
// It takes every table the file holds, whoever added it. The rows are taken
// in the order of their rowids, so a table whose rows are only appended
// (the runs') has its sum carried on over the new rows alone: with
// after_rowid, from the sum *sum held for the rows up to it.
std::string ChecksumOf(Connection& db, const std::string& table, uint32_t* sum,
                       std::optional<int64_t> after_rowid = std::nullopt) {
  Statement rows(db, ("SELECT * FROM \"" + table + "\"" +
                      (after_rowid ? " WHERE rowid > " + std::to_string(*after_rowid) : "") +
                      " ORDER BY rowid")
                         .c_str());
  if (!rows.ok()) return db.Error();
  uLong crc = after_rowid ? *sum : crc32(0, nullptr, 0);
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW) crc = CrcRow(rows, crc);
  if (rc != SQLITE_DONE) return db.Error();
  *sum = static_cast<uint32_t>(crc);
  return {};
}

// The tables a checksum is kept for, by name, of the tables a file has.
std::vector<std::string> CheckedTables(std::vector<std::string> tables) {
  // As SQL's name NOT LIKE 'sqlite_%' (any case) tells SQLite's own tables.
  const auto internal = [](const std::string& name) {
    return name.size() > 6 && strncasecmp(name.c_str(), "sqlite", 6) == 0;
  };
  std::erase_if(tables, [&](const std::string& name) {
    return internal(name) || name == "segment_data" || name == "checksums";
  });
  std::sort(tables.begin(), tables.end());
  return tables;
}

// The tables the file has, by name.
std::vector<std::string> TableNames(Connection& db) {
  std::vector<std::string> names;
  Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  while (tables.ok() && tables.Step() == SQLITE_ROW) names.push_back(tables.Text(0));
  return names;
}

std::vector<std::string> CheckedTables(Connection& db) {
  return CheckedTables(TableNames(db));
}

// The checksums of every table but those kept as they were (whose rows in
// checksums stay).
bool WriteChecksums(Connection& db, const std::vector<std::string>& kept) {
  std::string keep;
  for (const std::string& table : kept) keep += (keep.empty() ? "'" : ", '") + table + "'";
  if (db.Exec(("DELETE FROM checksums WHERE name NOT IN (" + keep + ")").c_str()) != SQLITE_OK) {
    return false;
  }
  Statement put(db, "INSERT INTO checksums(name, sum) VALUES (?, ?)");
  if (!put.ok()) return false;
  for (const std::string& table : CheckedTables(db)) {
    if (std::find(kept.begin(), kept.end(), table) != kept.end()) continue;
    uint32_t sum = 0;
    if (!ChecksumOf(db, table, &sum).empty()) return false;
    put.Bind(1, table);
    put.Bind(2, int64_t{sum});
    if (!put.Run()) return false;
  }
  return true;
}

// Empty when every table matches its checksum, else what does not; tables:
// those the file has. The sums of the tables in read were taken as they were
// read (TableRows); the others are read here. The table named deferred (if
// any) is not read: its checksum is put in *deferred_sum, to be compared
// when the table is read. Nor is the table named unread, whose reader
// compares it with its checksum row then.
std::string VerifyChecksums(Connection& db, const std::vector<std::string>& tables,
                            const std::map<std::string, uint32_t>& read,
                            const char* deferred = nullptr, uint32_t* deferred_sum = nullptr,
                            const char* unread = nullptr) {
  std::map<std::string, int64_t> sums;
  Statement get(db, "SELECT name, sum FROM checksums");
  if (!get.ok()) return db.Error();
  while (get.Step() == SQLITE_ROW) sums[get.Text(0)] = get.Int(1);
  if (!get.Finished()) return db.Error();
  const std::vector<std::string> checked = CheckedTables(tables);
  if (sums.size() != checked.size()) return "the checksums do not match the tables";
  for (const std::string& table : checked) {
    auto it = sums.find(table);
    if (deferred && table == deferred && it != sums.end() && it->second >= 0 &&
        it->second <= int64_t{UINT32_MAX}) {
      *deferred_sum = static_cast<uint32_t>(it->second);
      continue;
    }
    if (unread && table == unread && it != sums.end()) continue;
    uint32_t sum = 0;
    if (auto taken = read.find(table); taken != read.end()) {
      sum = taken->second;
    } else if (std::string error = ChecksumOf(db, table, &sum); !error.empty()) {
      return error;
    }
    if (it == sums.end() || it->second != int64_t{sum}) {
      return "the table " + table + " does not match its checksum";
    }
  }
  return {};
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

bool KnownKind(int kind) {
  return kind >= static_cast<int>(dravhost::XrefKind::Flow) &&
         kind <= static_cast<int>(dravhost::XrefKind::DataRead);
}

void PutVarint(uint32_t v, std::vector<uint8_t>* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

bool GetVarint(const uint8_t*& p, const uint8_t* end, uint32_t* v) {
  uint32_t value = 0;
  for (int shift = 0; shift < 35 && p < end; shift += 7) {
    const uint8_t b = *p++;
    value |= uint32_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) {
      *v = value;
      return true;
    }
  }
  return false;
}

uint32_t Zigzag(uint32_t delta) {
  return (delta << 1) ^ static_cast<uint32_t>(-static_cast<int32_t>(delta >> 31));
}
uint32_t Unzigzag(uint32_t v) {
  return (v >> 1) ^ static_cast<uint32_t>(-static_cast<int32_t>(v & 1));
}

// Cross-references as format 8 stores a row of them before compression: in
// (from, to) order, in three columns of values of one kind each, which is
// what lets them compress to a byte or two each (an analysed program's are
// mostly flows from one instruction to the next):
//   count, then the byte lengths of columns 1 and 2 (varints: LEB128)
//   column 1: from - the previous from (the first: from itself), varints;
//             0 for a second reference from the same instruction
//   column 2: to - from, zigzag varints (a flow: the instruction's length)
//   column 3: the kinds, a byte each
// Example: 1000 -> 1002 flow, 1002 -> 1000 call, 1002 -> 1007 flow is
// 03 04 03 | 80 20 02 00 | 04 03 0A | 01 04 01.
constexpr size_t kMaxEncodedXref = 5 + 5 + 1;

std::vector<uint8_t> EncodeXrefs(const dravhost::Xref* xrefs, size_t count) {
  std::vector<uint8_t> from, to;
  from.reserve(count * 2);
  to.reserve(count * 2);
  ea_t last = 0;
  for (size_t i = 0; i < count; ++i) {
    PutVarint(xrefs[i].from - last, &from);
    PutVarint(Zigzag(xrefs[i].to - xrefs[i].from), &to);
    last = xrefs[i].from;
  }
  std::vector<uint8_t> out;
  out.reserve(15 + from.size() + to.size() + count);
  PutVarint(static_cast<uint32_t>(count), &out);
  PutVarint(static_cast<uint32_t>(from.size()), &out);
  PutVarint(static_cast<uint32_t>(to.size()), &out);
  out.insert(out.end(), from.begin(), from.end());
  out.insert(out.end(), to.begin(), to.end());
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(xrefs[i].kind));
  return out;
}

// Appends to out what EncodeXrefs made; false when in is not that.
bool DecodeXrefs(const std::vector<uint8_t>& in, std::vector<dravhost::Xref>* out) {
  const uint8_t* p = in.data();
  const uint8_t* const end = p + in.size();
  uint32_t count = 0, from_size = 0, to_size = 0;
  if (!GetVarint(p, end, &count) || !GetVarint(p, end, &from_size) ||
      !GetVarint(p, end, &to_size) || count > kXrefsPerRow ||
      uint64_t{from_size} + to_size + count != static_cast<uint64_t>(end - p)) {
    return false;
  }
  const uint8_t* from = p;
  const uint8_t* const from_end = from + from_size;
  const uint8_t* to = from_end;
  const uint8_t* const to_end = to + to_size;
  const uint8_t* const kinds = to_end;
  out->reserve(out->size() + count);
  ea_t last = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t step = 0, delta = 0;
    if (!GetVarint(from, from_end, &step) || !GetVarint(to, to_end, &delta) ||
        !KnownKind(kinds[i])) {
      return false;
    }
    last += step;
    out->push_back({last, last + Unzigzag(delta), static_cast<dravhost::XrefKind>(kinds[i])});
  }
  return from == from_end && to == to_end;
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

// The tables of the runs. A run is only ever added, never changed, so a
// save appends the rows of the runs the file does not hold yet and leaves
// the others as they are; each table's checksum is carried on over the new
// rows (ChecksumOf). An earlier run's hit list (up to a megabyte for a
// range run over a large input) is then neither read nor written again.
constexpr const char* kRunTables[] = {"runs", "run_answers", "run_outcomes", "run_hit_lists"};

// A table of the runs as the file holds it: its last rowid and checksum.
struct AppendedTable {
  const char* name;
  int64_t last_rowid;
  uint32_t sum;
};

// How many of project's first runs the file at path holds, as they are:
// when the file is known and its runs (RememberRuns) begin project's. Not
// set when the runs must all be written anew. Fills the tables' state.
std::optional<size_t> RunsStored(Connection& db, bool known, const Project& project,
                                 std::vector<AppendedTable>* tables) {
  const std::vector<std::pair<int64_t, uint64_t>>& stored = LastStored().runs;
  if (!known || stored.size() > project.runs.size()) return std::nullopt;
  for (size_t i = 0; i < project.runs.size(); ++i) {
    const RunRecord& r = project.runs[i];
    if (i < stored.size() ? r.id != stored[i].first || r.hits.size() != stored[i].second
                          : i > 0 && r.id <= project.runs[i - 1].id) {
      return std::nullopt;
    }
  }
  tables->clear();
  for (const char* table : kRunTables) {
    Statement last(db, ("SELECT coalesce(max(rowid), 0) FROM " + std::string(table)).c_str());
    Statement sum(db, "SELECT sum FROM checksums WHERE name = ?");
    const std::string name = table;  // bound as it is, not copied
    if (!last.ok() || !sum.ok() || last.Step() != SQLITE_ROW) return std::nullopt;
    sum.Bind(1, name);
    if (sum.Step() != SQLITE_ROW || sum.Int(0) < 0 || sum.Int(0) > int64_t{UINT32_MAX}) {
      return std::nullopt;
    }
    tables->push_back({table, last.Int(0), static_cast<uint32_t>(sum.Int(0))});
  }
  return stored.size();
}

bool WriteAll(Connection& db, const std::string& path, const Project& project) {
  if (!UpgradeTables(db)) return false;
  for (const char* sql : kSchema) {
    if (db.Exec(sql) != SQLITE_OK) return false;
  }
  // What the file is known to hold already is left as it is: the chunks
  // that did not change (WriteChunks) and the large tables that did not.
  const bool known = KnownFile(path);
  std::vector<std::string> kept;
  if (known && LastStored().xrefs_stamp == dravhost::XrefsStamp()) kept.push_back("xrefs");
  if (OriginalsStored(known)) kept.push_back("originals");
  std::vector<AppendedTable> appended;
  const std::optional<size_t> runs_stored = RunsStored(db, known, project, &appended);
  if (runs_stored) kept.insert(kept.end(), std::begin(kRunTables), std::end(kRunTables));
  const auto is_kept = [&](const char* table) {
    return std::find(kept.begin(), kept.end(), table) != kept.end();
  };
  for (const char* table : kTables) {
    if (is_kept(table) || std::string_view(table) == "checksums") continue;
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
  if (project.input.stamp) values["input_stamp"] = project.input.stamp->Text();
  for (const auto& [key, value] : values) {
    meta.Bind(1, key);
    meta.Bind(2, value);
    if (!meta.Run()) return false;
  }

  Statement seg(db,
                "INSERT INTO segments(start, end, name, executable, class, chunks)"
                " VALUES (?, ?, ?, ?, ?, ?)");
  Statement original(db, "INSERT INTO originals(start, data) VALUES (?, ?)");
  if (!seg.ok() || !original.ok()) return false;
  for (const dravhost::Segment& s : dravhost::Segments()) {
    const size_t size = s.end - s.start;
    int64_t chunks = 0;
    for (size_t offset = 0; offset < size; offset += kChunk) {
      if (!ChunkIsBlank(s, offset, std::min(kChunk, size - offset))) ++chunks;
    }
    seg.Bind(1, int64_t{s.start});
    seg.Bind(2, int64_t{s.end});
    seg.Bind(3, s.name);
    seg.Bind(4, int64_t{s.executable ? 1 : 0});
    seg.Bind(5, static_cast<int64_t>(s.segment_class));
    seg.Bind(6, chunks);
    if (!seg.Run()) return false;
    if (!WriteChunks(db, s, KnownStored(known, s))) return false;
    if (is_kept("originals")) continue;
    const std::vector<uint8_t> packed = PackOriginals(s);
    if (packed.empty()) continue;
    const std::vector<uint8_t> stored = Compress(packed);
    if (stored.empty()) return false;
    original.Bind(1, int64_t{s.start});
    original.Bind(2, stored.data(), stored.size());
    if (!original.Run()) return false;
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
  const std::vector<dravhost::Xref> all =
      is_kept("xrefs") ? std::vector<dravhost::Xref>() : dravhost::AllXrefs();
  for (size_t first = 0, seq = 0; first < all.size(); first += kXrefsPerRow, ++seq) {
    const size_t count = std::min(kXrefsPerRow, all.size() - first);
    const std::vector<uint8_t> packed = Compress(EncodeXrefs(all.data() + first, count));
    if (packed.empty()) return false;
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

  Statement hit(db, "INSERT INTO run_hit_lists(run_id, hits, size, data) VALUES (?, ?, ?, ?)");
  if (!run.ok() || !answer.ok() || !outcome.ok() || !hit.ok()) return false;
  for (size_t i = runs_stored.value_or(0); i < project.runs.size(); ++i) {
    const RunRecord& r = project.runs[i];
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
    if (r.hits.empty()) continue;
    // A list read from the file goes back as it was read.
    std::vector<uint8_t> compressed;
    const std::vector<uint8_t>* stored = r.hits.frame();
    uint64_t size = r.hits.packed_size();
    if (!stored) {
      if (!CompressHits(r.hits, &compressed, &size)) return false;
      stored = &compressed;
    }
    // Found damaged when read from the file: nothing of it is kept.
    if (r.hits.empty()) continue;
    hit.Bind(1, r.id);
    hit.Bind(2, static_cast<int64_t>(r.hits.size()));
    hit.Bind(3, static_cast<int64_t>(size));
    hit.Bind(4, stored->data(), stored->size());
    if (!hit.Run()) return false;
  }

  std::string pragma = "PRAGMA user_version = " + std::to_string(kFormatVersion);
  if (db.Exec(pragma.c_str()) != SQLITE_OK || !WriteChecksums(db, kept)) return false;
  Statement carry(db, "UPDATE checksums SET sum = ? WHERE name = ?");
  if (!carry.ok()) return false;
  for (AppendedTable& table : appended) {
    if (!ChecksumOf(db, table.name, &table.sum, table.last_rowid).empty()) return false;
    const std::string name = table.name;  // bound as it is, not copied
    carry.Bind(1, int64_t{table.sum});
    carry.Bind(2, name);
    if (!carry.Run()) return false;
  }
  return true;
}

// The tables as read back, checked before anything reaches the kernel.
struct Loaded {
  std::vector<dravhost::Segment> segments;
  std::map<ea_t, std::string> names;
  std::vector<ea_t> entries;
  std::vector<dravhost::Function> functions;
  std::vector<std::pair<ea_t, std::string>> comments[2];
  std::vector<dravhost::Xref> xrefs;
  // The CRC-32 of each table read whole, by name (TableRows).
  std::map<std::string, uint32_t> sums;
};

// The rows of a table as ChecksumOf takes them ("SELECT *", in the order of
// their rowids), each taken into the table's CRC-32 as it is read: reading
// a small table checks it too, without a second pass over it. Its columns
// are found by name: their order differs between versions of the format.
class TableRows {
 public:
  TableRows(Connection& db, const char* table)
      : rows_(db, ("SELECT * FROM " + std::string(table) + " ORDER BY rowid").c_str()),
        table_(table),
        error_(rows_.ok() ? std::string() : db.Error()) {}

  // Finds the columns of these names: false, and *problem set, when the
  // table cannot be read or lacks one.
  bool Columns(std::initializer_list<std::pair<const char*, int*>> columns, std::string* problem) {
    if (!rows_.ok()) {
      *problem = error_;
      return false;
    }
    for (const auto& [name, at] : columns) {
      if ((*at = rows_.Column(name)) < 0) {
        *problem = "no such column: " + std::string(name);
        return false;
      }
    }
    return true;
  }
  // The index of a column that older files lack, or -1.
  int Column(const char* name) { return rows_.Column(name); }

  // Steps to the next row.
  bool Next() {
    if (rows_.Step() != SQLITE_ROW) return false;
    crc_ = CrcRow(rows_, crc_);
    return true;
  }
  Statement* operator->() { return &rows_; }
  // After the last row: false, and *problem set, when not every row was
  // read; else the table's sum is kept in loaded, and the statement is
  // finalized (an open reads a dozen tables in turn, each with a statement
  // that would otherwise hold its memory to the end).
  bool Finish(Loaded* loaded, std::string* problem) {
    if (!rows_.Finished()) {
      *problem = rows_.Error();
      return false;
    }
    loaded->sums[table_] = static_cast<uint32_t>(crc_);
    rows_.Close();
    return true;
  }

 private:
  Statement rows_;
  const char* table_;
  std::string error_;
  uLong crc_ = crc32(0, nullptr, 0);
};

// Puts rows in the order of their keys (key(row)), as a query would have
// given them with ORDER BY; rows read in that order already are left as
// they are.
template <typename Rows, typename Key>
void SortBy(Rows& rows, Key key) {
  const auto before = [&](const auto& a, const auto& b) { return key(a) < key(b); };
  if (!std::is_sorted(rows.begin(), rows.end(), before)) {
    std::stable_sort(rows.begin(), rows.end(), before);
  }
}

bool InAddressSpace(int64_t v) {
  return v >= 0 && v <= int64_t{BADADDR};
}

// A row of the originals table, read whole before the segments' chunks.
struct OriginalsRow {
  int64_t start = 0;
  bool blob = false;
  std::vector<uint8_t> data;
};

// The chunks and originals of segment s (arrays already sized and blank) from
// a file of version 6 on: chunks at multiples of kChunk inside the segment, each
// whole and matching its digest, as many as the segment says; a missing one
// holds nothing. chunk is the query of the segment's chunks (by start, in
// the order of their offsets), original the segment's row of originals if
// it has one. Empty on success, else what is wrong. Chunks of format 8
// are inflated and checked when first used (StoredChunk), unless full, and
// those that hold a changed byte at once; older ones here.
std::string ReadChunks(Statement& chunk, int64_t format, int64_t expected,
                       const OriginalsRow* original, const std::shared_ptr<ChunkSource>& source,
                       dravhost::Segment* s) {
  // Lazily: not the frames (data), which are most of the file.
  const bool lazy = source && format >= 8;
  const size_t size = s->end - s->start;
  chunk.Reset();
  chunk.Bind(1, int64_t{s->start});
  std::vector<uint8_t> content;
  // The chunks by offset, while a changed byte may need one of them now.
  std::vector<std::pair<size_t, std::shared_ptr<StoredChunk>>> stored_chunks;
  int64_t chunks = 0;
  // Made with the first chunk: a segment of an older format has none.
  std::shared_ptr<StoredSegment> segment;
  while (chunk.Step() == SQLITE_ROW) {
    const int64_t offset = chunk.Int(0);
    if (offset < 0 || static_cast<uint64_t>(offset) >= size || offset % kChunk) {
      return "has a misplaced chunk";
    }
    const auto at = static_cast<size_t>(offset);
    const size_t n = std::min(kChunk, size - at);
    const auto* stored = static_cast<const uint8_t*>(chunk.RawBytes(1));
    const auto length = static_cast<size_t>(chunk.ByteCount(1));
    if (!lazy && chunk.Type(1) != SQLITE_BLOB) return "has damaged contents";
    if (format >= 8) {
      Digest digest{};
      if (chunk.Type(2) != SQLITE_BLOB || chunk.ByteCount(2) != static_cast<int>(digest.size())) {
        return "has damaged contents (a chunk does not match its digest)";
      }
      std::memcpy(digest.data(), chunk.RawBytes(2), digest.size());
      if (!segment) segment = std::make_shared<StoredSegment>(source, s->name, s->start, size);
      auto stored_chunk = std::make_shared<StoredChunk>(segment, at, digest);
      if (!lazy) {
        // A full check: the frame is here already.
        if (std::string problem = stored_chunk->Inflate(stored, length); !problem.empty()) {
          return problem;
        }
      }
      StoredChunk::Attach(stored_chunk, s);
      if (original) stored_chunks.emplace_back(at, std::move(stored_chunk));
      ++chunks;
      continue;
    }
    if (!Uncompress(stored, length, 3 * n, &content)) return "has damaged contents";
    if (!chunk.BlobEquals(2, ChunkDigestSha256(s->start, at, content))) {
      return "has damaged contents (a chunk does not match its digest)";
    }
    s->bytes.Write(at, n, content.data());
    s->flags.bits.Write(at, n, content.data() + n);
    s->abits.Write(at, n, content.data() + 2 * n);
    ++chunks;
  }
  if (!chunk.Finished()) return "cannot be read: " + chunk.Error();
  if (chunks != expected) return "has missing contents";
  s->original = s->bytes;
  if (original) {
    std::vector<uint8_t> list;
    // The packed list is at most 5 bytes per address of the segment.
    const uint8_t* stored = original->data.data();
    const size_t length = original->data.size();
    if (!original->blob ||
        !(format >= 8 ? Decompress(stored, length, std::nullopt, 5 * size, &list)
                      : UncompressAny(stored, length, 5 * size, &list)) ||
        list.size() % 5) {
      return "has damaged original bytes";
    }
    for (size_t i = 0; i < list.size(); i += 5) {
      const uint32_t offset = uint32_t{list[i]} | uint32_t{list[i + 1]} << 8 |
                              uint32_t{list[i + 2]} << 16 | uint32_t{list[i + 3]} << 24;
      if (offset >= size) return "has damaged original bytes";
      // The chunk is needed now: its damage is found by the open.
      const size_t at = offset / kChunk * kChunk;
      auto it = std::lower_bound(stored_chunks.begin(), stored_chunks.end(), at,
                                 [](const auto& c, size_t a) { return c.first < a; });
      if (it != stored_chunks.end() && it->first == at) {
        if (std::string problem = it->second->Inflate(); !problem.empty()) return problem;
      }
      s->original.set(offset, list[i + 4]);
    }
  }
  if (!lazy) {
    // Nothing left pending: the same state as if the chunks had been read
    // into the arrays.
    for (const Pages* array : {&s->bytes, &s->original, &s->flags.bits, &s->abits}) {
      array->Settle();
    }
  }
  return {};
}

// The chunks of segment s from a file of versions 1 to 5: they follow one
// another from offset 0 to the segment's end, each array as long as the
// chunk, the flags four bytes each.
std::string ReadLegacyChunks(Statement& chunk, int64_t start, dravhost::Segment* s) {
  const size_t size = s->end - s->start;
  chunk.Bind(1, start);
  size_t filled = 0;
  std::vector<std::pair<size_t, uint8_t>> originals;
  std::vector<uint8_t> flags;
  while (chunk.Step() == SQLITE_ROW) {
    const size_t n = std::min(kChunk, size - std::min(size, filled));
    std::vector<uint32_t> words;
    const bool fits = chunk.Int(0) == static_cast<int64_t>(filled) && n > 0 &&
                      UnpackWords(chunk.Blob(3), &words) && words.size() == n;
    std::vector<uint8_t> bytes = chunk.Blob(1), original = chunk.Blob(2), abits = chunk.Blob(4);
    if (!fits || bytes.size() != n || original.size() != n || abits.size() != n) {
      chunk.Reset();
      return "has damaged contents";
    }
    flags.resize(n);
    for (size_t i = 0; i < n; ++i) {
      flags[i] = dravhost::FlagArray::Pack(words[i]);
      if (original[i] != bytes[i]) originals.emplace_back(filled + i, original[i]);
    }
    s->bytes.Write(filled, n, bytes.data());
    s->flags.bits.Write(filled, n, flags.data());
    s->abits.Write(filled, n, abits.data());
    filled += n;
  }
  chunk.Reset();
  if (filled != size) return "has missing contents";
  s->original = s->bytes;
  for (const auto& [offset, value] : originals) s->original.set(offset, value);
  return {};
}

// The cross-references of the xrefs table, appended to out; empty on
// success, else what is wrong.
std::string ReadXrefs(Connection& db, int64_t format, std::vector<dravhost::Xref>* out) {
  Statement xref(db, "SELECT refs FROM xrefs ORDER BY seq");
  if (!xref.ok()) return db.Error();
  std::vector<uint8_t> encoded;
  while (xref.Step() == SQLITE_ROW) {
    const void* stored = xref.RawBytes(0);
    const auto length = static_cast<size_t>(xref.ByteCount(0));
    if (xref.Type(0) != SQLITE_BLOB) return "the cross-references are damaged";
    if (format >= 8) {
      if (!Decompress(stored, length, std::nullopt, kXrefsPerRow * kMaxEncodedXref, &encoded) ||
          !DecodeXrefs(encoded, out)) {
        return "the cross-references are damaged";
      }
      continue;
    }
    if (length % kXrefSize) return "the cross-references are damaged";
    const auto* chunk = static_cast<const uint8_t*>(stored);
    for (size_t at = 0; at < length; at += kXrefSize) {
      const uint8_t* p = chunk + at;
      ea_t from =
          uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      ea_t to = uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
      int kind = p[8];
      if (!KnownKind(kind)) return "a cross-reference has an unknown kind";
      out->push_back({from, to, static_cast<dravhost::XrefKind>(kind)});
    }
  }
  if (!xref.Finished()) return db.Error();
  return {};
}

// The cross-references read when first used, after a lazy open: the table
// must still match the checksum the open found for it (a save of another
// process, or damage, since the open is reported as such).
std::vector<dravhost::Xref> ReadXrefsWhenUsed(ChunkSource& source, int64_t format,
                                              uint32_t expected) {
  Connection& db = source.db();
  std::vector<dravhost::Xref> xrefs;
  uint32_t sum = 0;
  // One snapshot for the checksum and the rows.
  std::string problem = db.Exec("BEGIN") == SQLITE_OK ? std::string() : db.Error();
  if (problem.empty()) problem = ChecksumOf(db, "xrefs", &sum);
  if (problem.empty() && sum != expected) problem = "the table xrefs does not match its checksum";
  if (problem.empty()) problem = ReadXrefs(db, format, &xrefs);
  db.Exec("COMMIT");
  if (!problem.empty()) {
    ReportDamage(source, problem);
    xrefs.clear();
  }
  return xrefs;
}

// Whether a run's hit list of count hits, size bytes packed, stored as
// length bytes, is as its row says: its frame inflates into packed, which
// holds count hits (appended to out, or only checked when out is null).
bool HitFrameIsSound(const void* stored, size_t length, int64_t count, int64_t size, int64_t format,
                     std::vector<uint8_t>* packed, HitList* out) {
  // Deflate makes at most 1032 bytes of one, zstd at most 32768 (a block of
  // one value): a damaged size must not allocate more than the data can
  // hold.
  const int64_t most = static_cast<int64_t>(length) * (format >= 8 ? 32768 : 1032) + 64;
  return count >= 0 && size >= 0 && size <= most &&
         (format >= 8 ? Decompress(stored, length, static_cast<size_t>(size), 0, packed)
                      : Uncompress(stored, length, static_cast<size_t>(size), packed)) &&
         HitList::Unpack(packed->data(), packed->size(), static_cast<uint64_t>(count), out);
}

// The frame of run id's hit list (count hits, size bytes packed), read when
// the list is first read after a lazy open. The table's rows are checked
// against its checksum first, once (checked): the rows of the runs are only
// ever appended, so those read once stay as they were.
bool ReadHitsWhenUsed(ChunkSource& source, const std::shared_ptr<bool>& checked, int64_t id,
                      int64_t count, int64_t size, std::vector<uint8_t>* frame) {
  Connection& db = source.db();
  // One snapshot for the checksum and the row.
  std::string problem = db.Exec("BEGIN") == SQLITE_OK ? std::string() : db.Error();
  if (problem.empty() && !*checked) {
    Statement expected(db, "SELECT sum FROM checksums WHERE name = 'run_hit_lists'");
    uint32_t sum = 0;
    if (!expected.ok() || expected.Step() != SQLITE_ROW) {
      problem = "a run's pattern hits are damaged";
    } else if (problem = ChecksumOf(db, "run_hit_lists", &sum);
               problem.empty() && expected.Int(0) != int64_t{sum}) {
      problem = "a run's pattern hits are damaged";
    }
    *checked = problem.empty();
  }
  if (problem.empty()) {
    Statement row(db, "SELECT hits, size, data FROM run_hit_lists WHERE run_id = ?");
    std::vector<uint8_t> packed;
    if (!row.ok()) {
      problem = db.Error();
    } else {
      row.Bind(1, id);
      if (row.Step() != SQLITE_ROW || row.Int(0) != count || row.Int(1) != size ||
          row.Type(2) != SQLITE_BLOB ||
          !HitFrameIsSound(row.RawBytes(2), static_cast<size_t>(row.ByteCount(2)), count, size,
                           kFormatVersion, &packed, nullptr)) {
        problem = "a run's pattern hits are damaged";
      } else {
        const auto* bytes = static_cast<const uint8_t*>(row.RawBytes(2));
        frame->assign(bytes, bytes + row.ByteCount(2));
      }
    }
  }
  db.Exec("COMMIT");
  if (!problem.empty()) ReportDamage(source, problem);
  return problem.empty();
}

// Reads every table into loaded and project (the cross-references only when
// xrefs_now; with a source, the hit lists of runs of this format only when
// first read); an empty string on success, else what is wrong. tables: the
// tables the file has. The tables read whole are read as ChecksumOf reads
// them (TableRows), and their sums are kept in loaded->sums; rows that are
// needed in another order are put in it here.
std::string ReadAll(Connection& db, int64_t format, const std::vector<std::string>& tables,
                    const std::shared_ptr<ChunkSource>& source, bool xrefs_now, Loaded* loaded,
                    Project* project) {
  const auto has = [&](const char* table) {
    return std::find(tables.begin(), tables.end(), table) != tables.end();
  };
  std::string problem;
  TableRows meta(db, "meta");
  int key = 0, value = 0;
  if (!meta.Columns({{"key", &key}, {"value", &value}}, &problem)) return problem;
  std::map<std::string, std::string> values;
  while (meta.Next()) values[meta->Text(key)] = meta->Text(value);
  if (!meta.Finish(loaded, &problem)) return problem;
  project->input.path = values["input_path"];
  project->input.name = values["input_name"];
  project->input.size = std::strtoull(values["input_size"].c_str(), nullptr, 10);
  project->input.sha256 = values["input_sha256"];
  project->format = values["image_format"];
  // Absent in files before it was kept, and when the input had changed
  // just before it was read: the input is hashed when opened.
  if (values.count("input_stamp")) {
    project->input.stamp = wb::files::FileStamp::FromText(values["input_stamp"]);
  }
  if (values.count("raw_base")) {
    project->raw_base =
        static_cast<uint32_t>(std::strtoul(values["raw_base"].c_str(), nullptr, 10));
  }

  struct SegmentRow {
    int64_t start, end;
    std::string name;
    bool executable;
    int64_t segment_class, chunks;
  };
  std::vector<SegmentRow> segment_rows;
  TableRows seg(db, "segments");
  int start = 0, end = 0, name = 0, executable = 0;
  if (!seg.Columns({{"start", &start}, {"end", &end}, {"name", &name}, {"executable", &executable}},
                   &problem)) {
    return problem;
  }
  // Version 1 files have no class: 0 here, worked out once the bytes are read.
  const int segment_class = seg.Column("class"), chunks = seg.Column("chunks");
  const bool has_class = segment_class >= 0;
  while (seg.Next()) {
    segment_rows.push_back({seg->Int(start), seg->Int(end), seg->Text(name),
                            seg->Int(executable) != 0, has_class ? seg->Int(segment_class) : 0,
                            chunks >= 0 ? seg->Int(chunks) : 0});
  }
  if (!seg.Finish(loaded, &problem)) return problem;
  std::stable_sort(segment_rows.begin(), segment_rows.end(),
                   [](const SegmentRow& a, const SegmentRow& b) { return a.start < b.start; });
  // Versions 1 to 5 keep plain arrays in every chunk, and no originals
  // apart from them.
  const bool packed = chunks >= 0;
  // Lazily: not the frames (data), which are most of the file.
  const bool lazy = source && format >= 8;
  Statement chunk(db, !packed ? "SELECT offset, bytes, original, flags, abits FROM segment_data"
                                " WHERE start = ? ORDER BY offset"
                      : lazy  ? "SELECT offset, NULL, digest FROM segment_data WHERE start = ?"
                                " ORDER BY offset"
                              : "SELECT offset, data, digest FROM segment_data WHERE start = ?"
                                " ORDER BY offset");
  std::vector<OriginalsRow> originals;
  if (packed) {
    TableRows original(db, "originals");
    int original_start = 0, data = 0;
    if (!original.Columns({{"start", &original_start}, {"data", &data}}, &problem)) {
      return problem;
    }
    while (original.Next()) {
      OriginalsRow row{original->Int(original_start), original->Type(data) == SQLITE_BLOB, {}};
      const auto* bytes = static_cast<const uint8_t*>(original->RawBytes(data));
      row.data.assign(bytes, bytes + original->ByteCount(data));
      originals.push_back(std::move(row));
    }
    if (!original.Finish(loaded, &problem)) return problem;
  }
  for (const SegmentRow& row : segment_rows) {
    dravhost::Segment s;
    if (!InAddressSpace(row.start) || !InAddressSpace(row.end) || row.end <= row.start) {
      return "a segment has a bad address range";
    }
    s.start = static_cast<ea_t>(row.start);
    s.end = static_cast<ea_t>(row.end);
    s.name = row.name;
    s.executable = row.executable;
    if (has_class && (row.segment_class < static_cast<int64_t>(dravhost::SegmentClass::Code) ||
                      row.segment_class > static_cast<int64_t>(dravhost::SegmentClass::Bss) ||
                      s.executable != (row.segment_class ==
                                       static_cast<int64_t>(dravhost::SegmentClass::Code)))) {
      return "segment " + s.name + " has an unknown class";
    }
    s.segment_class = static_cast<dravhost::SegmentClass>(row.segment_class);
    if (!chunk.ok()) return "segment " + s.name + " cannot be read: " + db.Error();
    const size_t size = s.end - s.start;
    s.bytes.assign(size, 0xFF);
    s.flags = dravhost::FlagArray(size, 0);
    s.abits.assign(size, 0);
    const auto original = std::find_if(originals.begin(), originals.end(),
                                       [&](const OriginalsRow& o) { return o.start == row.start; });
    problem = packed ? ReadChunks(chunk, format, row.chunks,
                                  original == originals.end() ? nullptr : &*original, source, &s)
                     : ReadLegacyChunks(chunk, row.start, &s);
    if (!problem.empty()) return "segment " + s.name + " " + problem;
    if (!has_class) s.segment_class = ClassOf(s);
    loaded->segments.push_back(std::move(s));
  }
  chunk.Close();

  TableRows names(db, "names");
  int ea = 0, text = 0;
  if (!names.Columns({{"ea", &ea}, {"name", &text}}, &problem)) return problem;
  while (names.Next()) loaded->names[static_cast<ea_t>(names->Int(ea))] = names->Text(text);
  if (!names.Finish(loaded, &problem)) return problem;

  TableRows entry(db, "entry_points");
  int seq = 0;
  if (!entry.Columns({{"seq", &seq}, {"ea", &ea}}, &problem)) return problem;
  std::vector<std::pair<int64_t, ea_t>> entries;
  while (entry.Next()) entries.emplace_back(entry->Int(seq), static_cast<ea_t>(entry->Int(ea)));
  if (!entry.Finish(loaded, &problem)) return problem;
  SortBy(entries, [](const auto& e) { return e.first; });
  for (const auto& e : entries) loaded->entries.push_back(e.second);

  // Files before version 5 have no function table: no functions, upgraded
  // at the next save.
  if (has("functions")) {
    TableRows function(db, "functions");
    if (!function.Columns({{"start", &start}, {"end", &end}}, &problem)) return problem;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    while (function.Next()) ranges.emplace_back(function->Int(start), function->Int(end));
    if (!function.Finish(loaded, &problem)) return problem;
    SortBy(ranges, [](const auto& r) { return r.first; });
    for (const auto& [first, last] : ranges) {
      if (!InAddressSpace(first) || !InAddressSpace(last) || last <= first) {
        return "a function with a bad range";
      }
      loaded->functions.push_back({static_cast<ea_t>(first), static_cast<ea_t>(last)});
    }
  }

  TableRows comment(db, "comments");
  int repeatable = 0;
  if (!comment.Columns({{"ea", &ea}, {"repeatable", &repeatable}, {"text", &text}}, &problem)) {
    return problem;
  }
  while (comment.Next()) {
    loaded->comments[comment->Int(repeatable) ? 1 : 0].emplace_back(
        static_cast<ea_t>(comment->Int(ea)), comment->Text(text));
  }
  if (!comment.Finish(loaded, &problem)) return problem;
  for (auto& list : loaded->comments) SortBy(list, [](const auto& c) { return c.first; });
  if (xrefs_now) {
    if (std::string error = ReadXrefs(db, format, &loaded->xrefs); !error.empty()) return error;
  }

  TableRows map(db, "file_map");
  int map_start = 0, map_size = 0, file_offset = 0;
  if (!map.Columns({{"start", &map_start}, {"size", &map_size}, {"file_offset", &file_offset}},
                   &problem)) {
    return problem;
  }
  while (map.Next()) {
    project->file_map.push_back({static_cast<ea_t>(map->Int(map_start)),
                                 static_cast<uint32_t>(map->Int(map_size)),
                                 static_cast<uint64_t>(map->Int(file_offset))});
  }
  if (!map.Finish(loaded, &problem)) return problem;
  SortBy(project->file_map, [](const FileMapping& m) { return m.start; });

  TableRows run(db, "runs");
  int id = 0, time = 0, changed = 0;
  if (!run.Columns({{"id", &id}, {"time", &time}, {"changed", &changed}}, &problem)) {
    return problem;
  }
  while (run.Next()) {
    RunRecord r;
    r.id = run->Int(id);
    r.time = run->Text(time);
    std::vector<uint32_t> words;
    if (!UnpackWords(run->Blob(changed), &words)) return "a run's list of changes is damaged";
    r.changed.assign(words.begin(), words.end());
    project->runs.push_back(std::move(r));
  }
  if (!run.Finish(loaded, &problem)) return problem;
  SortBy(project->runs, [](const RunRecord& r) { return r.id; });
  const auto run_of = [&](int64_t run_id) {
    return std::find_if(project->runs.begin(), project->runs.end(),
                        [run_id](const RunRecord& r) { return r.id == run_id; });
  };

  TableRows answer(db, "run_answers");
  int run_id = 0;
  if (!answer.Columns({{"run_id", &run_id}, {"seq", &seq}, {"answer", &text}}, &problem)) {
    return problem;
  }
  std::vector<std::tuple<int64_t, int64_t, std::string>> answers;
  while (answer.Next())
    answers.emplace_back(answer->Int(run_id), answer->Int(seq), answer->Text(text));
  if (!answer.Finish(loaded, &problem)) return problem;
  SortBy(answers, [](const auto& a) { return std::pair(std::get<0>(a), std::get<1>(a)); });
  for (auto& [answer_run, answer_seq, answer_text] : answers) {
    if (auto it = run_of(answer_run); it != project->runs.end()) {
      it->answers.push_back(std::move(answer_text));
    }
  }
  // A version 1 file has no outcomes: its runs all ran to their end.
  if (has("run_outcomes")) {
    TableRows outcome(db, "run_outcomes");
    if (!outcome.Columns({{"run_id", &run_id}, {"outcome", &text}}, &problem)) return problem;
    while (outcome.Next()) {
      if (auto it = run_of(outcome->Int(run_id)); it != project->runs.end()) {
        it->outcome = outcome->Text(text);
      }
    }
    if (!outcome.Finish(loaded, &problem)) return problem;
  }

  const bool has_hit_lists = has("run_hit_lists");
  if (has_hit_lists && source && format >= 8) {
    // Only the counts: the frames lie past them in the rows, on pages of
    // their own, which are not read.
    Statement list(db, "SELECT run_id, hits, size FROM run_hit_lists");
    if (!list.ok()) return db.Error();
    const auto checked = std::make_shared<bool>(false);
    while (list.Step() == SQLITE_ROW) {
      const int64_t id = list.Int(0), count = list.Int(1), size = list.Int(2);
      auto it = std::find_if(project->runs.begin(), project->runs.end(),
                             [id](const RunRecord& r) { return r.id == id; });
      if (count < 0 || size < 0 || it == project->runs.end() || !it->hits.empty()) {
        return "a run's pattern hits are damaged";
      }
      it->hits = HitList::WhenRead(
          [source, checked, id, count, size](std::vector<uint8_t>* frame) {
            return ReadHitsWhenUsed(*source, checked, id, count, size, frame);
          },
          static_cast<uint64_t>(count), static_cast<uint64_t>(size));
    }
    if (!list.Finished()) return db.Error();
    return {};
  }
  if (has_hit_lists) {
    Statement list(db, "SELECT run_id, hits, size, data FROM run_hit_lists");
    if (!list.ok()) return db.Error();
    std::vector<uint8_t> packed;
    while (list.Step() == SQLITE_ROW) {
      const int64_t id = list.Int(0), count = list.Int(1), size = list.Int(2);
      auto it = std::find_if(project->runs.begin(), project->runs.end(),
                             [id](const RunRecord& r) { return r.id == id; });
      const void* stored = list.RawBytes(3);
      const auto length = static_cast<size_t>(list.ByteCount(3));
      // A list of this format is checked now and unpacked only when read;
      // older ones are unpacked now, to be written in this format.
      if (it == project->runs.end() || !it->hits.empty() ||
          !HitFrameIsSound(stored, length, count, size, format, &packed,
                           format >= 8 ? nullptr : &it->hits)) {
        return "a run's pattern hits are damaged";
      }
      if (format >= 8) {
        const auto* bytes = static_cast<const uint8_t*>(stored);
        it->hits = HitList::FromFrame(std::vector<uint8_t>(bytes, bytes + length),
                                      static_cast<uint64_t>(count), static_cast<uint64_t>(size));
      }
    }
    if (!list.Finished()) return db.Error();
    return {};
  }
  // Versions 4 to 6 keep a row per hit; versions 1 to 3 none.
  if (!has("run_hits")) return {};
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
    it->hits.Add(hit.Text(1), static_cast<ea_t>(hit.Int(2)),
                 std::vector<ea_t>(written.begin(), written.end()));
  }
  if (!hit.Finished()) return db.Error();
  return {};
}

// Puts what was read into the kernel's (new, empty) database; the
// cross-references too when they were read (xrefs_now).
std::string Restore(Loaded& loaded, bool xrefs_now) {
  dravhost::NewDatabase();
  // Whole, arrays and all (nothing below marks the flags): a segment added
  // blank would make its arrays only to have them replaced.
  for (dravhost::Segment& s : loaded.segments) {
    const std::string name = s.name;
    if (!dravhost::AddSegment(std::move(s))) return "segment " + name + " overlaps another";
  }
  for (const auto& [ea, text] : loaded.names) dravhost::SetName(ea, text);
  for (ea_t ea : loaded.entries) dravhost::AddEntryPoint(ea);
  for (const dravhost::Function& f : loaded.functions) dravhost::AddFunction(f.start, f.end);
  for (int repeatable = 0; repeatable < 2; ++repeatable) {
    for (const auto& [ea, text] : loaded.comments[repeatable]) {
      set_cmt(ea, text.c_str(), repeatable != 0);
    }
  }
  // Else they are read when first used: indexes made of none here would
  // only be cleared again.
  if (xrefs_now) dravhost::RestoreXrefs(std::move(loaded.xrefs));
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
  const wb::files::FileWatch watch(fd);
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
  identity->stamp = watch.Stamp();
  ::close(fd);
  identity->path = path;
  identity->name = FileName(path);
  identity->size = size;
  identity->sha256 = hash.FinishHex();
  return true;
}

bool RecogniseFile(const std::string& path, const InputIdentity& saved, bool full,
                   InputIdentity* identity, std::string* error) {
  if (!full && saved.stamp && wb::files::StampOfPath(path) == saved.stamp) {
    *identity = saved;
    identity->path = path;
    identity->name = FileName(path);
    return true;
  }
  return IdentifyFile(path, identity, error);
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
    project->input.stamp = image.file_stamp;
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
  // Most files asked about are a program to load, not a database: their
  // first bytes tell, without setting up a connection. (Not when a journal
  // lies beside the file: a save killed half-way is for SQLite to roll back.)
  static constexpr char kMagic[16] = "SQLite format 3";
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
    char head[sizeof kMagic];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (got == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kMagic, sizeof head) != 0 &&
        !FileExists(path + "-journal")) {
      return Fail(StoreStatus::Foreign, path + ": not a Dravlen database (not an SQLite file)");
    }
  }
  Connection db;
  StoreResult opened = OpenExisting(path, &db);
  if (!opened.ok()) return opened;
  return Classify(path, db);
}

static StoreResult LoadInto(const std::string& path, Project* project, bool full, bool for_saving) {
  // Its connection is kept for the chunks read when first used, unless
  // everything is read now.
  const auto source = std::make_shared<ChunkSource>(path);
  Connection& db = source->db();
  StoreResult result = OpenExisting(path, &db);
  if (!result.ok()) return result;
  // The file is read into SQLite's page cache, not mapped (no mmap_size):
  // an open reads a few dozen pages (the digests come from their index),
  // and on a virtual machine the first touch of each mapped page costs more
  // than the read that copies it into the heap's huge pages; the chunks
  // read later take little memory that way.
  //
  // A read transaction, so that a concurrent save cannot be seen half-done
  // (it takes its snapshot at the first read, Classify's).
  if (db.Exec("BEGIN") != SQLITE_OK) {
    return Fail(StoreStatus::Io, path + ": cannot read: " + db.Error());
  }
  FileSchema schema;
  result = Classify(path, db, &schema);
  if (!result.ok()) return result;

  // Every table is read whole below, and any damage SQLite finds on the
  // way is reported; the full check also looks at every page of the file
  // first, the free ones included.
  if (full) {
    Statement check(db, "PRAGMA quick_check");
    if (!check.ok() || check.Step() != SQLITE_ROW || check.Text(0) != "ok") {
      return Fail(StoreStatus::Corrupt, path + ": the database file is damaged");
    }
  }
  const int64_t format = schema.version;
  // The cross-references of an analysed program are the largest table but
  // the chunks, and building the kernel's indexes of them was most of an
  // open: unless everything is checked now, they are read, checked and
  // built when first used (many commands never look at them).
  const bool xrefs_now = full || format < 8;
  uint32_t xrefs_sum = 0;
  // So are the hit lists of the runs: each is read and checked when a
  // command asks for that run's hits.
  const char* hits_later = !full && format >= 8 ? "run_hit_lists" : nullptr;
  Loaded loaded;
  Project read;
  std::string problem =
      ReadAll(db, format, schema.tables, full ? nullptr : source, xrefs_now, &loaded, &read);
  // Files before version 6 carry no checksums. The tables read whole were
  // summed on the way; a table that does not match its checksum is what is
  // reported, also when reading it found it damaged: then every table is
  // read again, as a check before the read would have found it.
  if (format >= 6) {
    const char* deferred = xrefs_now ? nullptr : "xrefs";
    if (problem.empty()) {
      problem = VerifyChecksums(db, schema.tables, loaded.sums, deferred, &xrefs_sum, hits_later);
    } else if (std::string mismatch =
                   VerifyChecksums(db, schema.tables, {}, deferred, &xrefs_sum, hits_later);
               !mismatch.empty()) {
      problem = mismatch;
    }
  }
  db.Exec("COMMIT");
  if (problem.empty()) problem = Restore(loaded, xrefs_now);
  if (!problem.empty()) {
    return Fail(StoreStatus::Corrupt, path + ": the database file is damaged: " + problem);
  }
  if (!xrefs_now) {
    dravhost::RestoreXrefsWhenUsed(
        [source, format, xrefs_sum] { return ReadXrefsWhenUsed(*source, format, xrefs_sum); });
  }
  *project = std::move(read);
  if (!full) {
    source->Opened();
    g_source = source;
  }
  // A file of an older version has its chunks written anew at the next save.
  if (format == kFormatVersion && for_saving) {
    RememberStored(path);
    RememberRuns(*project);
  }
  return {};
}

DamageHandler SetDamageHandler(DamageHandler handler) {
  return std::exchange(g_damage_handler, handler);
}

StoreResult LoadDatabase(const std::string& path, Project* project, Check check, bool for_saving) {
  ForgetStored();
  StoreResult result = LoadInto(path, project, check == Check::AtOpen, for_saving);
  if (!result.ok()) dravhost::NewDatabase();
  return result;
}

namespace {

// Writes the whole database into a connection that is open on path.
StoreResult WriteInTransaction(Connection& db, const std::string& path, const Project& project) {
  if (db.Exec("BEGIN IMMEDIATE") != SQLITE_OK) {
    return Fail(StoreStatus::Io, path + ": cannot start saving: " + db.Error());
  }
  if (!WriteAll(db, path, project)) {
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

namespace {

StoreResult SaveAny(const std::string& path, const Project& project) {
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
  // What the save writes stays in memory until it commits: written into the
  // file before, it would lock out the reads of chunks still to be read from
  // it (ChunkSource) for the rest of the save.
  db.Exec("PRAGMA cache_spill = OFF");
  return WriteInTransaction(db, path, project);
}

}  // namespace

StoreResult SaveDatabase(const std::string& path, const Project& project) {
  StoreResult result = SaveAny(path, project);
  if (result.ok()) {
    if (const std::shared_ptr<ChunkSource> source = g_source.lock()) source->Saved(path);
    RememberStored(path);
    RememberRuns(project);
  } else {
    ForgetStored();
  }
  return result;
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
