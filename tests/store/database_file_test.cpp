// The database file: round trip, refusal of foreign, damaged and other-version
// files, input identity, and a kill during a save.
#include "store/database_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <tuple>

#include "dravhost/database.h"
#include "store/patches.h"
#include "support/support.h"

namespace {

using support::TempDir;
using wb::store::Check;
using wb::store::Project;
using wb::store::StoreStatus;

// One hit as values, to build a run's list and to compare with one read back.
struct HitRow {
  std::string pattern;
  ea_t address = 0;
  std::vector<ea_t> written;
};

wb::store::HitList Hits(const std::vector<HitRow>& rows) {
  wb::store::HitList list;
  for (const HitRow& row : rows) list.Add(row.pattern, row.address, row.written);
  return list;
}

std::vector<ea_t> Written(const wb::store::HitList::Hit& hit) {
  return {hit.written.begin(), hit.written.end()};
}

// Everything of the kernel's database that the file must keep.
struct KernelState {
  std::vector<dravhost::Segment> segments;
  std::map<ea_t, std::string> names, comments, repeatable;
  std::vector<ea_t> entries;
  std::map<ea_t, ea_t> functions;
  std::vector<std::tuple<ea_t, ea_t, int>> xrefs;

  static KernelState Take() {
    KernelState s;
    s.segments = dravhost::Segments();
    s.names = dravhost::Names();
    s.comments = dravhost::Comments(false);
    s.repeatable = dravhost::Comments(true);
    s.entries = dravhost::EntryPoints();
    s.functions = dravhost::Functions();
    for (const dravhost::Xref& x : dravhost::AllXrefs()) {
      s.xrefs.emplace_back(x.from, x.to, static_cast<int>(x.kind));
    }
    return s;
  }
};

void ExpectSame(const KernelState& a, const KernelState& b) {
  ASSERT_EQ(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const dravhost::Segment &x = a.segments[i], &y = b.segments[i];
    EXPECT_EQ(x.start, y.start);
    EXPECT_EQ(x.end, y.end);
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.executable, y.executable);
    EXPECT_EQ(x.segment_class, y.segment_class);
    EXPECT_EQ(x.bytes, y.bytes);
    EXPECT_EQ(x.original, y.original);
    EXPECT_EQ(x.flags, y.flags);
    EXPECT_EQ(x.abits, y.abits);
  }
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.comments, b.comments);
  EXPECT_EQ(a.repeatable, b.repeatable);
  EXPECT_EQ(a.entries, b.entries);
  EXPECT_EQ(a.functions, b.functions);
  EXPECT_EQ(a.xrefs, b.xrefs);
}

// Rewrites a saved file in the layout of format versions 4 and 5 (every
// chunk stored, four arrays of plain bytes, the flags four bytes each; the
// cross-references 9 plain bytes each; a row per pattern hit, none here),
// from the kernel's state, and marks the file as version 5.
// The format version a database file says it has; -1 when it cannot be read.
int FileVersion(const std::string& path) {
  sqlite3* db = nullptr;
  int version = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      version = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return version;
}

void WriteLegacyLayout(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "DROP TABLE segment_data; DROP TABLE originals; DROP TABLE checksums;"
                   "DELETE FROM xrefs; DROP TABLE run_hit_lists;"
                   "CREATE TABLE run_hits(run_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
                   " pattern TEXT NOT NULL, address INTEGER NOT NULL, written BLOB NOT NULL,"
                   " PRIMARY KEY (run_id, seq));"
                   "ALTER TABLE segments DROP COLUMN chunks;"
                   "CREATE TABLE segment_data(start INTEGER NOT NULL, offset INTEGER NOT NULL,"
                   " bytes BLOB NOT NULL, original BLOB NOT NULL, flags BLOB NOT NULL,"
                   " abits BLOB NOT NULL, PRIMARY KEY (start, offset));"
                   "PRAGMA user_version = 5",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_stmt* row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO segment_data VALUES (?, ?, ?, ?, ?, ?)", -1, &row,
                               nullptr),
            SQLITE_OK);
  constexpr size_t kChunk = 1 << 16;
  for (const dravhost::Segment& s : dravhost::Segments()) {
    for (size_t offset = 0; offset < s.bytes.size(); offset += kChunk) {
      const size_t n = std::min(kChunk, s.bytes.size() - offset);
      std::vector<uint8_t> bytes(n), original(n), flags(4 * n), abits(n);
      for (size_t i = 0; i < n; ++i) {
        bytes[i] = s.bytes.get(offset + i);
        original[i] = s.original.get(offset + i);
        abits[i] = s.abits.get(offset + i);
        for (int b = 0; b < 4; ++b) flags[4 * i + b] = uint8_t(s.flags[offset + i] >> (8 * b));
      }
      sqlite3_bind_int64(row, 1, s.start);
      sqlite3_bind_int64(row, 2, static_cast<int64_t>(offset));
      sqlite3_bind_blob(row, 3, bytes.data(), int(n), SQLITE_TRANSIENT);
      sqlite3_bind_blob(row, 4, original.data(), int(n), SQLITE_TRANSIENT);
      sqlite3_bind_blob(row, 5, flags.data(), int(4 * n), SQLITE_TRANSIENT);
      sqlite3_bind_blob(row, 6, abits.data(), int(n), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(row), SQLITE_DONE);
      sqlite3_reset(row);
    }
  }
  sqlite3_finalize(row);
  std::vector<uint8_t> xrefs;
  for (const dravhost::Xref& x : dravhost::AllXrefs()) {
    for (ea_t v : {x.from, x.to}) {
      for (int b = 0; b < 4; ++b) xrefs.push_back(uint8_t(v >> (8 * b)));
    }
    xrefs.push_back(uint8_t(x.kind));
  }
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO xrefs VALUES (0, ?)", -1, &row, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(row, 1, xrefs.data(), int(xrefs.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(row), SQLITE_DONE);
  sqlite3_finalize(row);
  sqlite3_close(db);
}

// A small analysed program with a bit of everything: code with a branch and a
// call, a patched byte, a hidden byte, both kinds of comments, names, an entry
// point, and a second segment with bytes that have no value.
class StoredProgram : public ::testing::Test {
 protected:
  StoredProgram()
      : db_(0x401000, support::Assemble("start: test eax, eax\n jz .skip\n call f\n"
                                        ".skip: mov eax, [data]\n ret\n"
                                        "f: ret\n data: dd 5\n",
                                        0x401000)) {
    dravhost::AddSegment(0x402000, 0x100, ".bss", {1, 2, 3}, false);
    dravhost::AddEntryPoint(0x401000);
    db_.MakeCode(0x401000);
    dravhost::SetName(0x401000, "start");
    dravhost::AddFunction(0x401000, 0x40100F);
    dravhost::AddFunction(0x40100F, 0x401010);
    set_cmt(0x401002, "branch", false);
    set_cmt(0x401004, "the call", true);
    set_abits(0x401010, AFL_HIDDEN);
    put_byte(0x402001, 0x7F);
    project_.input = {"/tmp/x/prog.bin", "prog.bin", 4096, std::string(64, 'a'), std::nullopt};
    project_.format = "raw";
    project_.raw_base = 0x401000;
    project_.file_map = {{0x401000, 0x20, 0}};
    wb::store::AddRun(&project_, "2026-12-14 18:00:00", {"Mode=At range", "Start=401000"},
                      {0x402001}, "",
                      Hits({{"no-write", 0x401000, {}}, {"the pattern", 0x402000, {0x402001}}}));
  }

  support::TestDatabase db_;
  Project project_;
  TempDir dir_;
};

TEST_F(StoredProgram, SaveAndLoadGiveTheSameState) {
  std::string path = dir_.Path("prog.bin.dravdb");
  KernelState before = KernelState::Take();
  ASSERT_FALSE(before.xrefs.empty());
  ASSERT_EQ(before.functions.size(), 2u);
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());

  dravhost::NewDatabase();
  Project loaded;
  wb::store::StoreResult result = wb::store::LoadDatabase(path, &loaded);
  ASSERT_TRUE(result.ok()) << result.error;
  ExpectSame(before, KernelState::Take());
  EXPECT_EQ(loaded.input.path, project_.input.path);
  EXPECT_EQ(loaded.input.name, project_.input.name);
  EXPECT_EQ(loaded.input.size, project_.input.size);
  EXPECT_EQ(loaded.input.sha256, project_.input.sha256);
  EXPECT_EQ(loaded.format, "raw");
  EXPECT_EQ(loaded.raw_base, std::optional<uint32_t>(0x401000));
  ASSERT_EQ(loaded.file_map.size(), 1u);
  EXPECT_EQ(loaded.file_map[0].size, 0x20u);
  ASSERT_EQ(loaded.runs.size(), 1u);
  EXPECT_EQ(loaded.runs[0].answers, project_.runs[0].answers);
  EXPECT_EQ(loaded.runs[0].changed, std::vector<ea_t>{0x402001});
  EXPECT_EQ(loaded.runs[0].time, "2026-12-14 18:00:00");
  ASSERT_EQ(loaded.runs[0].hits.size(), 2u);
  EXPECT_EQ(loaded.runs[0].hits[0].pattern, "no-write");
  EXPECT_TRUE(loaded.runs[0].hits[0].written.empty());
  EXPECT_EQ(loaded.runs[0].hits[1].pattern, "the pattern");
  EXPECT_EQ(loaded.runs[0].hits[1].address, 0x402000u);
  EXPECT_EQ(Written(loaded.runs[0].hits[1]), std::vector<ea_t>{0x402001});
}

// A file of format version 3 has no pattern hits: it loads with none, and the
// next save makes it a file of this version.
TEST_F(StoredProgram, AVersionThreeFileIsReadWithoutHitsAndUpgradedAtTheNextSave) {
  std::string path = dir_.Path("old.dravdb");
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  WriteLegacyLayout(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "DROP TABLE run_hits; PRAGMA user_version = 3", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  Project loaded;
  wb::store::StoreResult result = wb::store::LoadDatabase(path, &loaded);
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(loaded.runs.size(), 1u);
  EXPECT_EQ(loaded.runs[0].changed, std::vector<ea_t>{0x402001});
  EXPECT_TRUE(loaded.runs[0].hits.empty());
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded).ok());
  EXPECT_EQ(loaded.runs[0].hits.size(), 2u);
}

// A run's hits are packed into one row: names of any kind, addresses at
// both ends of the address space, written bytes below and above the hit's
// address, tens of thousands of hits, all come back as they were, in order;
// also from a file saved again before anything read them (the row goes back
// as it was read), and a list read back takes more hits of the same names.
TEST_F(StoredProgram, PatternHitsComeBackAsTheyWere) {
  std::vector<HitRow> hits = {
      {"", 0, {}},
      {"last", 0xFFFFFFFF, {0, 0xFFFFFFFE, 0xFFFFFFFF}},
      {"line\nbreak \xC3\xBC", 0x402000, {0x401000, 0x402000, 0x403000}},
      {"last", 0x10, {}},
  };
  for (ea_t ea = 0x401000; ea < 0x401000 + 20000; ++ea) {
    std::vector<ea_t> written;
    if (ea % 3 == 0) written = {ea, ea + 2};
    hits.push_back({"p" + std::to_string(ea % 7), ea, written});
  }
  wb::store::AddRun(&project_, "2026-12-14 18:05:00", {}, {}, "", Hits(hits));
  const std::string path = dir_.Path("db"), again_path = dir_.Path("again");
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  Project loaded, again;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded).ok());
  ASSERT_TRUE(wb::store::SaveDatabase(again_path, loaded).ok());
  ASSERT_TRUE(wb::store::LoadDatabase(again_path, &again).ok());
  for (Project* project : {&loaded, &again}) {
    ASSERT_EQ(project->runs.size(), 2u);
    const wb::store::HitList& list = project->runs[1].hits;
    ASSERT_EQ(list.size(), hits.size());
    size_t i = 0;
    for (const wb::store::HitList::Hit hit : list) {
      ASSERT_LT(i, hits.size());
      EXPECT_EQ(hit.pattern, hits[i].pattern) << i;
      EXPECT_EQ(hit.address, hits[i].address) << i;
      EXPECT_EQ(Written(hit), hits[i].written) << i;
      EXPECT_EQ(Written(list[i]), hits[i].written) << i;
      ++i;
    }
    EXPECT_EQ(i, hits.size());
    EXPECT_EQ(project->runs[0].hits.size(), 2u);
  }
  wb::store::HitList& list = again.runs[1].hits;
  const size_t names = list.patterns().size();
  list.Add("last", 0x20, std::vector<ea_t>{0x21});
  EXPECT_EQ(list.patterns().size(), names);
  EXPECT_EQ(list[list.size() - 1].pattern, "last");
  EXPECT_EQ(Written(list[list.size() - 1]), std::vector<ea_t>{0x21});
  EXPECT_EQ(Written(list[1]), hits[1].written);
}

// Versions 4 to 6 kept a row per hit: such a file is read with its hits, and
// the next save packs them.
TEST_F(StoredProgram, AFileWithARowPerHitIsReadAndPackedAtTheNextSave) {
  const std::string path = dir_.Path("old");
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  WriteLegacyLayout(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO run_hits VALUES (1, 0, 'no-write', 4198400, x'');"
                         "INSERT INTO run_hits VALUES (1, 1, 'the pattern', 4202496, x'01204000')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load == 0 ? "a row per hit" : "saved again");
    dravhost::NewDatabase();
    Project loaded;
    const wb::store::StoreResult result = wb::store::LoadDatabase(path, &loaded);
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(loaded.runs.size(), 1u);
    ASSERT_EQ(loaded.runs[0].hits.size(), 2u);
    EXPECT_EQ(loaded.runs[0].hits[0].pattern, "no-write");
    EXPECT_EQ(loaded.runs[0].hits[0].address, 0x401000u);
    EXPECT_TRUE(loaded.runs[0].hits[0].written.empty());
    EXPECT_EQ(loaded.runs[0].hits[1].pattern, "the pattern");
    EXPECT_EQ(loaded.runs[0].hits[1].address, 0x402000u);
    EXPECT_EQ(Written(loaded.runs[0].hits[1]), std::vector<ea_t>{0x402001});
    ASSERT_TRUE(wb::store::SaveDatabase(path, loaded).ok());
  }
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* old_table = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = 'run_hits'", -1,
                               &old_table, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(old_table), SQLITE_DONE) << "the rows per hit are gone";
  sqlite3_finalize(old_table);
  sqlite3_close(db);
}

// A stopped run keeps where it stopped; a file of the version before run
// outcomes existed loads with none and is saved in the current version.
TEST_F(StoredProgram, RunOutcomesAreKeptAndAnOlderFileIsUpgraded) {
  std::string path = dir_.Path("db");
  wb::store::AddRun(&project_, "2026-12-14 18:05:00", {}, {},
                    "cancelled at 401008 after 8 addresses");
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  Project loaded;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded).ok());
  ASSERT_EQ(loaded.runs.size(), 2u);
  EXPECT_EQ(loaded.runs[0].outcome, "");
  EXPECT_EQ(loaded.runs[1].outcome, "cancelled at 401008 after 8 addresses");

  WriteLegacyLayout(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "DROP TABLE run_outcomes; DROP TABLE run_hits; PRAGMA user_version = 2",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  Project old;
  wb::store::StoreResult result = wb::store::LoadDatabase(path, &old);
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(old.runs.size(), 2u);
  EXPECT_EQ(old.runs[1].outcome, "");
  old.runs[1].outcome = "cancelled at 401001 after 1 address";
  ASSERT_TRUE(wb::store::SaveDatabase(path, old).ok());
  Project again;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &again).ok());
  EXPECT_EQ(again.runs[1].outcome, "cancelled at 401001 after 1 address");
}

TEST_F(StoredProgram, SavingAgainReplacesTheState) {
  std::string path = dir_.Path("db");
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  put_byte(0x401000, 0x90);
  set_cmt(0x401002, "", false);
  dravhost::SetName(0x401000, "");
  wb::store::AddRun(&project_, "2026-12-14 18:05:00", {}, {0x401000});
  KernelState changed = KernelState::Take();
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());

  Project loaded;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded).ok());
  ExpectSame(changed, KernelState::Take());
  EXPECT_EQ(loaded.runs.size(), 2u);
}

// Segments are kept in chunks, and a save rewrites only what changed: a later
// save over an older file must still give exactly the new state, whether a
// chunk changed, a segment grew or shrank, or went away.
TEST(DatabaseFile, LaterSavesGiveExactlyTheNewLayout) {
  TempDir dir;
  std::string path = dir.Path("db");
  std::vector<uint8_t> big(200 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  support::TestDatabase db(0x10000, big);
  dravhost::AddSegment(0x100000, 0x30000, ".data", {1, 2, 3}, false);
  Project project;
  ASSERT_TRUE(wb::store::SaveDatabase(path, project).ok());

  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"one byte in the third chunk", [] { put_byte(0x10000 + 150000, 0xAB); }},
      {"hidden bits and flags only",
       [] {
         set_abits(0x10005, AFL_HIDDEN);
         ua_code(0x10000);
       }},
      {"a reference only",
       [] {
         dravhost::AddXref({0x10000, 0x10100, dravhost::XrefKind::Call});
       }},
      {"the patched byte back", [] { put_byte(0x10000 + 150000, uint8_t((150000 * 7) & 0xFF)); }},
      {"a smaller layout",
       [&] {
         dravhost::NewDatabase();
         dravhost::AddSegment(0x10000, 0x1000, ".text", std::vector<uint8_t>(0x1000, 0x90));
       }},
      {"a bigger one again",
       [&] {
         dravhost::NewDatabase();
         dravhost::AddSegment(0x10000, 0x25000, ".text", std::vector<uint8_t>(0x25000, 0xC3));
         dravhost::AddSegment(0x200000, 0x10, ".bss", {}, false);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    KernelState expected = KernelState::Take();
    ASSERT_TRUE(wb::store::SaveDatabase(path, project).ok());
    Project loaded;
    wb::store::StoreResult result = wb::store::LoadDatabase(path, &loaded);
    ASSERT_TRUE(result.ok()) << result.error;
    ExpectSame(expected, KernelState::Take());
  }
}

// Files that are not a database of ours, or not of this version, are named as
// such and left exactly as they were, also by an attempt to save over them.
TEST_F(StoredProgram, RefusesFilesItCannotUseAndLeavesThemAlone) {
  std::string good = dir_.Path("good");
  ASSERT_TRUE(wb::store::SaveDatabase(good, project_).ok());
  std::string good_bytes = support::ReadFile(good);

  auto sql = [](const std::string& path, const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  // found_by_probe: the kind of damage that a save, which only checks the
  // file's kind and version, sees; the rest is found by a load, which the
  // workbench always does before it saves.
  struct Case {
    std::string name;
    StoreStatus status;
    std::string error_part;
    bool found_by_probe;
  };
  std::vector<Case> cases = {
      {"text", StoreStatus::Foreign, "not an SQLite file", true},
      {"other", StoreStatus::Foreign, "another program", true},
      {"newer", StoreStatus::WrongVersion,
       "format version " + std::to_string(wb::store::kFormatVersion + 1), true},
      {"older", StoreStatus::WrongVersion, "format version 0", true},
      {"damaged", StoreStatus::Corrupt, "damaged", true},
      {"cut", StoreStatus::Corrupt, "damaged", true},
      {"gap", StoreStatus::Corrupt, "missing contents", false}};
  support::WriteFile(dir_.Path("text"), "This is just some text, long enough to be no database.\n");
  sql(dir_.Path("other"),
      "CREATE TABLE meta(key TEXT, value TEXT);"
      "INSERT INTO meta VALUES ('format', 'something-else')");
  support::WriteFile(dir_.Path("newer"), good_bytes);
  sql(dir_.Path("newer"),
      ("PRAGMA user_version = " + std::to_string(wb::store::kFormatVersion + 1)).c_str());
  support::WriteFile(dir_.Path("older"), good_bytes);
  sql(dir_.Path("older"), "PRAGMA user_version = 0");
  // Page 2 is the first table's root page; garbage there breaks the b-tree.
  std::string damaged = good_bytes;
  ASSERT_GT(damaged.size(), 8192u);
  std::fill(damaged.begin() + 4096, damaged.begin() + 8192, '\xA5');
  support::WriteFile(dir_.Path("damaged"), damaged);
  support::WriteFile(dir_.Path("cut"), good_bytes.substr(0, good_bytes.size() / 2));
  support::WriteFile(dir_.Path("gap"), good_bytes);
  sql(dir_.Path("gap"), "DELETE FROM segment_data WHERE start = 4202496");  // .bss, 0x402000

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Path(c.name);
    std::string bytes = support::ReadFile(path);
    Project loaded;
    wb::store::StoreResult result = wb::store::LoadDatabase(path, &loaded);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.error.find(path), std::string::npos) << result.error;
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
    EXPECT_TRUE(dravhost::Segments().empty());  // nothing half-loaded
    EXPECT_TRUE(support::ReadFile(path) == bytes) << "the load changed the file";
    if (!c.found_by_probe) continue;
    EXPECT_EQ(wb::store::SaveDatabase(path, project_).status, c.status);
    EXPECT_TRUE(support::ReadFile(path) == bytes) << "the save changed the file";
  }
}

// Format version 1 kept no class per segment, and versions 1 to 5 kept plain
// arrays for every chunk. Such a file is read with the class that its
// executable flag and its bytes imply, and a save writes it back in this
// version; nothing else of it changes (the patched byte keeps its original).
TEST_F(StoredProgram, AFileOfVersion1IsUpgraded) {
  ASSERT_TRUE(dravhost::AddSegment(0x403000, 0x10, ".bss", {}, dravhost::SegmentClass::Bss));
  const std::string path = dir_.Path("old");
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  const KernelState before = KernelState::Take();
  WriteLegacyLayout(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "ALTER TABLE segments DROP COLUMN class; DROP TABLE run_hits;"
                         "PRAGMA user_version = 1;"
                         "UPDATE meta SET value = '1' WHERE key = 'version'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto classes = [] {
    std::vector<dravhost::SegmentClass> out;
    for (const dravhost::Segment& s : dravhost::Segments()) out.push_back(s.segment_class);
    return out;
  };
  const std::vector<dravhost::SegmentClass> expected = {
      dravhost::SegmentClass::Code, dravhost::SegmentClass::Data, dravhost::SegmentClass::Bss};
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load == 0 ? "version 1" : "saved again");
    dravhost::NewDatabase();
    Project loaded;
    const wb::store::StoreResult result = wb::store::LoadDatabase(path, &loaded);
    ASSERT_TRUE(result.ok()) << result.error;
    ExpectSame(before, KernelState::Take());
    EXPECT_EQ(classes(), expected);
    EXPECT_EQ(loaded.runs.size(), 1u);
    EXPECT_EQ(wb::store::DescribePatches(wb::store::ListPatches(), nullptr),
              "00402001  1 byte  02 -> 7F\n");
    ASSERT_TRUE(wb::store::SaveDatabase(path, loaded).ok());
  }
  EXPECT_EQ(FileVersion(path), wb::store::kFormatVersion);
}

// A file of format version 6 (zlib and SHA-256 per chunk, plain
// cross-references), made by that version from this fixture's program after
// a second run that patched 401001: it loads as that state, and a save
// writes it in this version with nothing changed.
TEST_F(StoredProgram, AFileOfVersion6IsReadAndUpgraded) {
  wb::store::AddRun(&project_, "2026-12-14 18:05:00", {"Mode=At range"}, {0x401001},
                    "cancelled at 401008 after 8 addresses", Hits({{"p", 0x401001, {0x401001}}}));
  put_byte(0x401001, 0x90);
  const KernelState before = KernelState::Take();
  ASSERT_GT(before.xrefs.size(), 3u);
  const std::string path = dir_.Path("version6.dravdb");
  std::filesystem::copy_file(std::string(STORE_TEST_DATA) + "/version6.dravdb", path);
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load == 0 ? "version 6" : "saved again");
    dravhost::NewDatabase();
    Project loaded;
    const wb::store::StoreResult result = wb::store::LoadDatabase(path, &loaded);
    ASSERT_TRUE(result.ok()) << result.error;
    ExpectSame(before, KernelState::Take());
    ASSERT_EQ(loaded.runs.size(), 2u);
    EXPECT_EQ(loaded.runs[1].outcome, "cancelled at 401008 after 8 addresses");
    EXPECT_EQ(loaded.runs[1].hits.size(), 1u);
    ASSERT_TRUE(wb::store::SaveDatabase(path, loaded).ok());
  }
  EXPECT_EQ(FileVersion(path), wb::store::kFormatVersion);
}

TEST(DatabaseFile, MissingAndEmptyFilesHoldNoDatabaseAndMayBeWritten) {
  support::TestDatabase db(0x1000, {0x90, 0xC3});
  TempDir dir;
  Project project;
  EXPECT_EQ(wb::store::LoadDatabase(dir.Path("none"), &project).status, StoreStatus::NotFound);
  support::WriteFile(dir.Path("empty"), "");
  EXPECT_EQ(wb::store::ProbeDatabase(dir.Path("empty")).status, StoreStatus::NotFound);
  ASSERT_TRUE(wb::store::SaveDatabase(dir.Path("empty"), project).ok());
  EXPECT_TRUE(wb::store::ProbeDatabase(dir.Path("empty")).ok());
  EXPECT_EQ(wb::store::SaveDatabase(dir.Path("no/such/folder/db"), project).status,
            StoreStatus::Io);
}

TEST(InputIdentity, HashesAndReportsAChangedFile) {
  EXPECT_EQ(wb::store::Sha256Hex({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string abc = "abc";
  EXPECT_EQ(wb::store::Sha256Hex({abc.begin(), abc.end()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the first padding block.
  std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(wb::store::Sha256Hex({two.begin(), two.end()}),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  TempDir dir;
  std::string path = dir.Path("sample.exe");
  support::WriteFile(path, "abc");
  wb::store::InputIdentity first, second;
  std::string error;
  ASSERT_TRUE(wb::store::IdentifyFile(path, &first, &error)) << error;
  EXPECT_EQ(first.name, "sample.exe");
  EXPECT_EQ(first.size, 3u);
  EXPECT_EQ(wb::store::CheckInput(first, first), "");
  support::WriteFile(path, "abd");
  ASSERT_TRUE(wb::store::IdentifyFile(path, &second, &error));
  EXPECT_NE(wb::store::CheckInput(first, second).find("same size, different contents"),
            std::string::npos);
  support::WriteFile(path, "abcd");
  ASSERT_TRUE(wb::store::IdentifyFile(path, &second, &error));
  EXPECT_NE(wb::store::CheckInput(first, second).find("sample.exe has changed"), std::string::npos);
  EXPECT_NE(wb::store::CheckInput(first, second).find("size 4, was 3"), std::string::npos);
  EXPECT_FALSE(wb::store::IdentifyFile(dir.Path("missing"), &second, &error));

  // The loader identifies the file from the bytes it reads, as IdentifyFile
  // would from a second reading; so does the project it describes.
  const std::string raw = dir.Path("raw.bin");
  std::string bytes(200000, '\x90');
  bytes[123456] = '\xC3';
  support::WriteFile(raw, bytes);
  const wb::LoadResult loaded = wb::LoadImageFile(raw, 0x1000);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  ASSERT_TRUE(wb::store::IdentifyFile(raw, &second, &error)) << error;
  EXPECT_EQ(loaded.image.file_size, bytes.size());
  EXPECT_EQ(loaded.image.file_sha256, second.sha256);
  Project described;
  ASSERT_TRUE(wb::store::DescribeInput(raw, loaded.image, &described, &error)) << error;
  EXPECT_EQ(described.input.sha256, second.sha256);
  EXPECT_EQ(described.input.name, "raw.bin");
  EXPECT_EQ(wb::store::CheckInput(described.input, second), "");
  EXPECT_EQ(wb::store::DefaultDatabasePath("/a/sample.exe"), "/a/sample.exe.dravdb");
}

// A stamp stands for what was read only when nothing changed the file while
// it was read, and its last change lies far enough back; a file whose stamp
// is the saved one is then taken as it was, without reading it.
TEST(InputIdentity, AFileWithItsSavedStampIsTakenWithoutReadingIt) {
  TempDir dir;
  const std::string path = dir.Path("sample.exe");
  support::WriteFile(path, "abc");
  struct Case {
    const char* what;
    int64_t settled_ns;
    bool change_while_read;
    bool stamp;
  } cases[] = {
      {"changed just now", wb::files::kSettledNs, false, false},
      {"settled", 0, false, true},
      {"changed while read", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const wb::files::FileWatch watch(fd, c.settled_ns);
    if (c.change_while_read) {
      // Another change within the same tick could keep the times: the size
      // shows this one.
      support::WriteFile(path, "abcd");
    }
    const std::optional<wb::files::FileStamp> stamp = watch.Stamp();
    ::close(fd);
    EXPECT_EQ(stamp.has_value(), c.stamp);
    if (stamp) {
      EXPECT_EQ(stamp, wb::files::StampOfPath(path));
      EXPECT_EQ(wb::files::FileStamp::FromText(stamp->Text()), stamp);
    }
  }
  for (const char* wrong : {"1 2 3 4", "1 2 3 4 5 6", "1 2 3 4 5x", "1 2  3 4 5", "1 2 3 4 "}) {
    EXPECT_EQ(wb::files::FileStamp::FromText(wrong), std::nullopt) << wrong;
  }
  // Times before 1970 are negative.
  EXPECT_EQ(wb::files::FileStamp::FromText("1 2 3 -4 -5"), (wb::files::FileStamp{1, 2, 3, -4, -5}));

  // A saved identity with the file's stamp and another digest: taken as
  // saved unless full; without the stamp the file is hashed.
  wb::store::InputIdentity saved, now;
  std::string error;
  ASSERT_TRUE(wb::store::IdentifyFile(path, &saved, &error)) << error;
  const std::string hashed = saved.sha256;
  saved.sha256 = std::string(64, '0');
  saved.stamp = wb::files::StampOfPath(path);
  ASSERT_TRUE(wb::store::RecogniseFile(path, saved, false, &now, &error)) << error;
  EXPECT_EQ(now.sha256, saved.sha256);
  EXPECT_EQ(now.name, "sample.exe");
  ASSERT_TRUE(wb::store::RecogniseFile(path, saved, true, &now, &error)) << error;
  EXPECT_EQ(now.sha256, hashed);
  saved.stamp->changed_ns -= 1;
  ASSERT_TRUE(wb::store::RecogniseFile(path, saved, false, &now, &error)) << error;
  EXPECT_EQ(now.sha256, hashed);
  EXPECT_NE(wb::store::CheckInput(saved, now), "");
}

TEST(FileMap, MapsAddressesToFileOffsetsAndBack) {
  Project p;
  p.file_map = {{0x1000, 0x10, 0x200}, {0x3000, 0x8, 0x40}};
  struct Case {
    ea_t ea;
    std::optional<uint64_t> offset;
  } cases[] = {{0xFFF, {}},  {0x1000, 0x200}, {0x100F, 0x20F},
               {0x1010, {}}, {0x3007, 0x47},  {0x3008, {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(wb::store::FileOffsetOf(p, c.ea), c.offset) << std::hex << c.ea;
    if (c.offset) {
      EXPECT_EQ(wb::store::AddressOfFileOffset(p, *c.offset), c.ea);
    }
  }
  EXPECT_EQ(wb::store::AddressOfFileOffset(p, 0x48), std::nullopt);
}

// A helper saves a 4 MiB database in a loop and is killed at random moments;
// every time, the file must open with one whole generation, no older than the
// last one whose save had finished.
TEST(DatabaseFile, AKillDuringASaveLeavesTheLastSavedState) {
  TempDir dir;
  std::string path = dir.Path("big.dravdb");
  std::mt19937 random(12345);
  int acknowledged = 0;
  for (int round = 0; round < 6; ++round) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(STORE_KILL_HELPER, STORE_KILL_HELPER, path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    // Wait for one or two saves to finish, then kill at a random moment of
    // the next ones.
    int wanted = 1 + static_cast<int>(random() % 2);
    int generation = 0;
    for (int seen = 0; seen < wanted && fscanf(lines, "%d", &generation) == 1; ++seen) {
      acknowledged = std::max(acknowledged, generation);
    }
    usleep(static_cast<useconds_t>(random() % 60000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    while (fscanf(lines, "%d", &generation) == 1) acknowledged = std::max(acknowledged, generation);
    fclose(lines);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper stopped by itself in round " << round;

    support::TestDatabase db(0, {});
    Project project;
    wb::store::StoreResult result = wb::store::LoadDatabase(path, &project);
    ASSERT_TRUE(result.ok()) << result.error;
    int saved = static_cast<int>(project.runs.size());
    EXPECT_GE(saved, acknowledged);
    ASSERT_EQ(dravhost::Segments().size(), 1u);
    const dravhost::Segment& seg = dravhost::Segments()[0];
    uint8_t expected = static_cast<uint8_t>(saved);
    std::vector<uint8_t> bytes(seg.bytes.size());
    seg.bytes.Read(0, bytes.size(), bytes.data());
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), expected), static_cast<long>(bytes.size()))
        << "round " << round;
    EXPECT_EQ(dravhost::GetComment(seg.start, false), "generation " + std::to_string(saved));
    EXPECT_EQ(dravhost::GetName(seg.start + 1), "gen_" + std::to_string(saved));
    acknowledged = saved;
  }
}

// A first save killed at any moment leaves either no database or a whole
// one, never a file that stops the next command; the next first save takes
// the place of whatever the killed one left beside it.
TEST(DatabaseFile, AKilledFirstSaveLeavesNothingInTheWay) {
  TempDir dir;
  const std::string path = dir.Path("first.dravdb");
  auto start = [&](int* out_fd) {
    int out[2];
    if (pipe(out) != 0) return pid_t{-1};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(STORE_KILL_HELPER, STORE_KILL_HELPER, path.c_str(), "first",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    *out_fd = out[0];
    return pid;
  };
  // How long a whole first save takes here, to spread the kills over it.
  int out = -1;
  auto begun = std::chrono::steady_clock::now();
  pid_t pid = start(&out);
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - begun)
                         .count();
  int whole_files = 0;
  for (int point = 0; point < 8; ++point) {
    std::filesystem::remove(path);
    pid = start(&out);
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(whole * point / 8));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(out);
    if (std::filesystem::exists(path)) {
      support::TestDatabase db(0, {});
      Project project;
      const wb::store::StoreResult loaded = wb::store::LoadDatabase(path, &project);
      ASSERT_TRUE(loaded.ok()) << "kill point " << point << ": " << loaded.error;
      EXPECT_EQ(project.runs.size(), 1u);
      ++whole_files;
      continue;
    }
    // Nothing in the way of the next first save.
    support::TestDatabase db(0x1000, {1, 2, 3});
    const wb::store::StoreResult saved = wb::store::SaveDatabase(path, Project{});
    ASSERT_TRUE(saved.ok()) << "kill point " << point << ": " << saved.error;
    EXPECT_FALSE(std::filesystem::exists(path + ".saving"));
    EXPECT_TRUE(wb::store::ProbeDatabase(path).ok());
  }
  EXPECT_LT(whole_files, 8) << "no kill fell inside a save";
}

// What first saves made before they were made beside the file: an empty
// file, or an SQLite file whose first transaction was rolled back.
TEST(DatabaseFile, AnEmptyLeftoverOfAFirstSaveIsReplacedWithAWarning) {
  TempDir dir;
  support::WriteFile(dir.Path("zero.dravdb"), "");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir.Path("rolled.dravdb").c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "BEGIN; CREATE TABLE t(x); ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  for (const char* name : {"zero.dravdb", "rolled.dravdb"}) {
    support::TestDatabase db(0x1000, {1, 2, 3});
    const wb::store::StoreResult saved = wb::store::SaveDatabase(dir.Path(name), Project{});
    ASSERT_TRUE(saved.ok()) << saved.error;
    EXPECT_NE(saved.warning.find("replaced the empty database"), std::string::npos) << name;
    Project project;
    ASSERT_TRUE(wb::store::LoadDatabase(dir.Path(name), &project).ok()) << name;
    EXPECT_EQ(get_byte(0x1001), 2) << name;
  }
}

}  // namespace

namespace {

// A changed byte anywhere in the stored state is found when loading: the
// chunks carry digests, every other table a checksum. One value of each
// table is damaged in turn (a byte of a blob or a text flipped, an integer
// off by one), as a bit flipped on disk inside a record would.
TEST_F(StoredProgram, AFlippedByteInAnyTableIsFound) {
  // A second run, that stopped, so that no table is empty or ends in an
  // empty value.
  wb::store::AddRun(&project_, "2026-12-14 18:05:00", {"Mode=At range"}, {0x401001},
                    "cancelled at 401008 after 8 addresses", Hits({{"p", 0x401001, {0x401001}}}));
  const std::string good = dir_.Path("good");
  ASSERT_TRUE(wb::store::SaveDatabase(good, project_).ok());
  std::vector<std::string> tables;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(good.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
  ASSERT_GE(tables.size(), 15u);
  for (const std::string& table : tables) {
    SCOPED_TRACE(table);
    const std::string path = dir_.Path("flipped-" + table);
    std::filesystem::copy_file(good, path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The last column of the last row, changed in its own kind. (The first
    // row of meta names the format: a file whose format name is changed is
    // taken for another program's, which it is reported as.)
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, ("SELECT rowid, * FROM " + table + " ORDER BY rowid DESC LIMIT 1").c_str(),
                  -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW) << "the table is empty";
    const int column = sqlite3_column_count(q) - 1;
    const std::string name = sqlite3_column_name(q, column);
    const int64_t rowid = sqlite3_column_int64(q, 0);
    const int type = sqlite3_column_type(q, column);
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(q, column));
    std::string value(blob ? blob : "", static_cast<size_t>(sqlite3_column_bytes(q, column)));
    const int64_t number = sqlite3_column_int64(q, column);
    sqlite3_finalize(q);
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, ("UPDATE " + table + " SET " + name + " = ? WHERE rowid = ?").c_str(), -1, &q,
                  nullptr),
              SQLITE_OK);
    if (type == SQLITE_INTEGER) {
      sqlite3_bind_int64(q, 1, number + 1);
    } else {
      ASSERT_FALSE(value.empty());
      value[value.size() / 2] ^= 0x01;
      if (type == SQLITE_BLOB) {
        sqlite3_bind_blob(q, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_text(q, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      }
    }
    sqlite3_bind_int64(q, 2, rowid);
    ASSERT_EQ(sqlite3_step(q), SQLITE_DONE);
    sqlite3_finalize(q);
    sqlite3_close(db);

    // Every table but the chunks is found by its checksum, also where
    // reading the row finds it wrong first (a segment's count of chunks);
    // a lazy open checks them too, but for those read when first used (and
    // the checksums, whose last row may be one of theirs).
    const bool summed = table != "segment_data";
    const bool later = table == "segment_data" || table == "xrefs" || table == "run_hit_lists" ||
                       table == "checksums";
    for (const Check check : {Check::AtOpen, Check::WhenUsed}) {
      if (check == Check::WhenUsed && later) continue;
      Project loaded;
      const wb::store::StoreResult result = wb::store::LoadDatabase(path, &loaded, check);
      EXPECT_EQ(result.status, StoreStatus::Corrupt) << result.error;
      EXPECT_NE(result.error.find(summed ? "does not match its checksum" : "damaged"),
                std::string::npos)
          << result.error;
      EXPECT_TRUE(dravhost::Segments().empty());  // nothing of it was taken
    }
  }
}

// Damage reported when a chunk is first used, in place of ending the program.
std::vector<std::string> g_reported;
void Record(const std::string& error) {
  g_reported.push_back(error);
}

// Changes one byte in the middle of a column of the chunk of the segment at
// start, as another program or a flipped bit on disk would.
void ChangeChunk(const std::string& path, ea_t start, const char* column) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = std::string("UPDATE segment_data SET ") + column + " = CAST(substr(" +
                          column + ", 1, length(" + column + ") / 2) || x'A5' || substr(" + column +
                          ", length(" + column +
                          ") / 2 + 2) AS BLOB) WHERE start = " + std::to_string(start);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
}

// Opened to be checked when used, a database reads none of its chunks at
// once but those with a changed byte, and gives the state it saved.
TEST_F(StoredProgram, ALazyOpenGivesTheSavedStateReadingChunksWhenUsed) {
  const std::string path = dir_.Path("prog.bin.dravdb");
  const KernelState before = KernelState::Take();
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  dravhost::NewDatabase();
  Project loaded;
  const wb::store::StoreResult result =
      wb::store::LoadDatabase(path, &loaded, wb::store::Check::WhenUsed);
  ASSERT_TRUE(result.ok()) << result.error;
  const dravhost::Segment& code = dravhost::Segments().at(0);
  EXPECT_TRUE(code.bytes.page_pending(0) && code.flags.bits.page_pending(0));
  EXPECT_FALSE(dravhost::Segments().at(1).original.page_pending(0)) << "holds a changed byte";
  EXPECT_EQ(wb::store::DescribePatches(wb::store::ListPatches(), nullptr),
            "00402001  1 byte  02 -> 7F\n");
  EXPECT_TRUE(code.bytes.page_pending(0)) << "listing the patches read the code's chunk";
  ExpectSame(before, KernelState::Take());
  EXPECT_EQ(loaded.input.sha256, project_.input.sha256);
}

// A damaged chunk is found when it is used, and nothing of it is: its
// addresses hold no value. One that holds a changed byte is found by the
// open, and so is any with a full check. Another process that changes the
// file meanwhile is named as such.
TEST_F(StoredProgram, ADamagedChunkIsFoundWhenUsed) {
  const std::string good = dir_.Path("good");
  ASSERT_TRUE(wb::store::SaveDatabase(good, project_).ok());
  const wb::store::DamageHandler previous = wb::store::SetDamageHandler(Record);
  struct Case {
    const char* what;
    ea_t start;
    const char* column;
    bool full;
    const char* at_open;  // the open fails saying this; null: found when used
  } cases[] = {
      {"code, its bytes", 0x401000, "data", false, nullptr},
      {"code, its digest", 0x401000, "digest", false, nullptr},
      {"code, a full check", 0x401000, "data", true, "segment .text has damaged contents"},
      {"a chunk with a changed byte", 0x402000, "data", false, "segment .bss has damaged contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.Path(std::string("damaged-") + c.what);
    std::filesystem::copy_file(good, path);
    ChangeChunk(path, c.start, c.column);
    g_reported.clear();
    Project loaded;
    const wb::store::StoreResult result = wb::store::LoadDatabase(
        path, &loaded, c.full ? wb::store::Check::AtOpen : wb::store::Check::WhenUsed);
    if (c.at_open) {
      EXPECT_EQ(result.status, StoreStatus::Corrupt);
      EXPECT_NE(result.error.find(c.at_open), std::string::npos) << result.error;
      EXPECT_TRUE(dravhost::Segments().empty());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(get_byte(0x402001), 0x7F) << "the other segment is whole";
    EXPECT_TRUE(g_reported.empty());
    EXPECT_EQ(get_byte(0x401000), 0xFF);
    EXPECT_EQ(get_flags_ex(0x401000, 0), 0u);
    ASSERT_EQ(g_reported.size(), 1u);
    EXPECT_EQ(
        g_reported[0].rfind(path + ": the database file is damaged: segment .text has damaged", 0),
        0u)
        << g_reported[0];
    EXPECT_EQ(get_byte(0x401001), 0xFF);
    EXPECT_EQ(g_reported.size(), 1u) << "reported once";
  }

  const std::string path = dir_.Path("changed");
  std::filesystem::copy_file(good, path);
  Project loaded;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded, wb::store::Check::WhenUsed).ok());
  ChangeChunk(path, 0x401000, "data");
  g_reported.clear();
  EXPECT_EQ(get_byte(0x401000), 0xFF);
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_NE(g_reported[0].find("changed by another process"), std::string::npos) << g_reported[0];
  wb::store::SetDamageHandler(previous);
}

// An open by a command that does not mean to save keeps no copy of what the
// file holds; should it save after all, every change still reaches the file.
TEST_F(StoredProgram, ASaveAfterAnOpenNotMeantForSavingWritesEveryChange) {
  const std::string path = dir_.Path("prog.bin.dravdb");
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  Project loaded;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded, wb::store::Check::WhenUsed, false).ok());
  put_byte(0x401001, 0x90);
  set_abits(0x402002, AFL_HIDDEN);
  const KernelState expected = KernelState::Take();
  ASSERT_TRUE(wb::store::SaveDatabase(path, loaded).ok());
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded).ok());
  ExpectSame(expected, KernelState::Take());
}

// The cross-references of a lazy open are read when first asked for: a
// file whose references were damaged opens, the first question reports it
// (and gets none), while a full check finds it at the open. A save after a
// lazy open that never asked for them keeps them as they were.
TEST_F(StoredProgram, CrossReferencesAreReadAndCheckedWhenFirstUsed) {
  const std::string good = dir_.Path("good");
  const auto saved = dravhost::AllXrefs();
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(wb::store::SaveDatabase(good, project_).ok());
  const std::string damaged = dir_.Path("damaged");
  std::filesystem::copy_file(good, damaged);
  ASSERT_EQ(support::DamageLastByte(damaged, "xrefs", "refs"), 1);
  const wb::store::DamageHandler previous = wb::store::SetDamageHandler(Record);
  g_reported.clear();
  Project loaded;
  ASSERT_TRUE(wb::store::LoadDatabase(damaged, &loaded, wb::store::Check::WhenUsed).ok());
  EXPECT_TRUE(g_reported.empty());
  EXPECT_EQ(get_first_cref_to(0x40100F), BADADDR);
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(g_reported[0], damaged +
                               ": the database file is damaged: the table xrefs does not match "
                               "its checksum");
  EXPECT_TRUE(dravhost::AllXrefs().empty());
  EXPECT_EQ(g_reported.size(), 1u) << "reported once";
  wb::store::SetDamageHandler(previous);

  const wb::store::StoreResult full =
      wb::store::LoadDatabase(damaged, &loaded, wb::store::Check::AtOpen);
  EXPECT_EQ(full.status, StoreStatus::Corrupt);
  EXPECT_NE(full.error.find("xrefs does not match its checksum"), std::string::npos) << full.error;

  ASSERT_TRUE(wb::store::LoadDatabase(good, &loaded, wb::store::Check::WhenUsed).ok());
  ASSERT_TRUE(wb::store::SaveDatabase(good, loaded).ok());
  ASSERT_TRUE(wb::store::LoadDatabase(good, &loaded, wb::store::Check::AtOpen).ok());
  const auto reloaded = dravhost::AllXrefs();
  ASSERT_EQ(reloaded.size(), saved.size());
  for (size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ(std::tie(reloaded[i].from, reloaded[i].to, reloaded[i].kind),
              std::tie(saved[i].from, saved[i].to, saved[i].kind));
  }
}

// The runs a file holds stay as they are: a save after a lazy open appends
// the new runs' rows, and neither reads nor rewrites the earlier ones (a
// trigger in the file refuses any change to them), while the tables still
// match their checksums at a full open.
TEST_F(StoredProgram, ASaveAppendsNewRunsAndLeavesTheStoredOnesAlone) {
  const std::string path = dir_.Path("prog.bin.dravdb");
  wb::store::AddRun(&project_, "2026-12-14 18:05:00", {"Mode=At range"}, {0x401001},
                    "cancelled at 401008 after 8 addresses", Hits({{"p", 0x401001, {0x401001}}}));
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql;
    for (const char* table : {"runs", "run_answers", "run_outcomes", "run_hit_lists"}) {
      for (const char* change : {"DELETE", "UPDATE"}) {
        sql += std::string("CREATE TRIGGER keep_") + table + "_" + change + " BEFORE " + change +
               " ON " + table + " BEGIN SELECT RAISE(ABORT, 'a stored run was rewritten'); END;";
      }
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  Project loaded;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded, wb::store::Check::WhenUsed).ok());
  // Twice: after the open, and after a save of this process.
  for (const ea_t at : {0x401002u, 0x401003u}) {
    wb::store::AddRun(&loaded, "2026-12-14 18:10:00", {"Mode=At address"}, {at}, "",
                      Hits({{"q", at, {at}}, {"p", at + 1, {}}}));
    const wb::store::StoreResult saved = wb::store::SaveDatabase(path, loaded);
    ASSERT_TRUE(saved.ok()) << saved.error;
  }
  EXPECT_FALSE(loaded.runs[0].hits.fetched() || loaded.runs[1].hits.fetched())
      << "the save read an earlier run's hits";

  Project again;
  const wb::store::StoreResult result = wb::store::LoadDatabase(path, &again);
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(again.runs.size(), 4u);
  EXPECT_EQ(again.runs[0].answers, project_.runs[0].answers);
  EXPECT_EQ(again.runs[1].outcome, "cancelled at 401008 after 8 addresses");
  EXPECT_EQ(again.runs[3].answers, std::vector<std::string>{"Mode=At address"});
  EXPECT_EQ(again.runs[3].changed, std::vector<ea_t>{0x401003});
  const std::vector<std::pair<size_t, std::vector<std::string>>> patterns = {
      {0, {"no-write", "the pattern"}}, {1, {"p"}}, {2, {"q", "p"}}, {3, {"q", "p"}}};
  for (const auto& [run, names] : patterns) {
    SCOPED_TRACE(run);
    ASSERT_EQ(again.runs[run].hits.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(again.runs[run].hits[i].pattern, names[i]);
  }
  EXPECT_EQ(again.runs[3].hits[0].address, 0x401003u);
  EXPECT_EQ(Written(again.runs[3].hits[0]), std::vector<ea_t>{0x401003});
}

// A run's hits are read and checked when asked for after a lazy open: a
// damaged list opens, and reading the run's hits reports it (and gives
// none), while a full check finds it at the open. A save in between keeps
// the damage visible rather than taking it in.
TEST_F(StoredProgram, ADamagedHitListIsFoundWhenItsRunIsRead) {
  wb::store::AddRun(&project_, "2026-12-14 18:05:00", {}, {}, "", Hits({{"p", 0x401001, {}}}));
  const std::string path = dir_.Path("prog.bin.dravdb");
  ASSERT_TRUE(wb::store::SaveDatabase(path, project_).ok());
  ASSERT_EQ(support::DamageLastByte(path, "run_hit_lists", "data", "run_id = 1"), 1);
  const wb::store::DamageHandler previous = wb::store::SetDamageHandler(Record);
  g_reported.clear();
  Project loaded;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded, wb::store::Check::WhenUsed).ok());
  ASSERT_EQ(loaded.runs.size(), 2u);
  wb::store::AddRun(&loaded, "2026-12-14 18:10:00", {}, {}, "", Hits({{"q", 0x401002, {}}}));
  ASSERT_TRUE(wb::store::SaveDatabase(path, loaded).ok());
  EXPECT_TRUE(g_reported.empty());
  EXPECT_EQ(loaded.runs[0].hits.begin(), loaded.runs[0].hits.end());
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(g_reported[0],
            path + ": the database file is damaged: a run's pattern hits are damaged");
  EXPECT_TRUE(loaded.runs[0].hits.empty());
  wb::store::SetDamageHandler(previous);

  const wb::store::StoreResult full = wb::store::LoadDatabase(path, &loaded);
  EXPECT_EQ(full.status, StoreStatus::Corrupt);
  EXPECT_NE(full.error.find("run_hit_lists does not match its checksum"), std::string::npos)
      << full.error;
}

// A save after a lazy open reads the chunks it replaces from the file it
// writes to (to pack the originals of changed bytes), also once it has
// written more than SQLite would keep in memory by default; copies of the
// arrays still waiting for those chunks get what they held.
TEST(DatabaseFile, ALargeSaveReadsTheChunksItReplacesFirst) {
  constexpr size_t kSize = 10 << 20;
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(kSize);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  support::TestDatabase db(0x1000000, bytes);
  TempDir dir;
  const std::string path = dir.Path("big.dravdb");
  ASSERT_TRUE(wb::store::SaveDatabase(path, Project{}).ok());
  dravhost::NewDatabase();
  Project loaded;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded, wb::store::Check::WhenUsed).ok());
  const wb::store::DamageHandler previous = wb::store::SetDamageHandler(Record);
  g_reported.clear();
  const dravhost::Segment snapshot = dravhost::Segments().at(0);
  // Every array written whole: no chunk is read before the save.
  dravhost::Segment* s = dravhost::SegmentAt(0x1000000);
  std::vector<uint8_t> other(kSize);
  for (uint8_t& b : other) b = static_cast<uint8_t>(random());
  s->bytes.Write(0, kSize, other.data());
  s->flags.bits.Fill(0, kSize, dravhost::FlagArray::Pack(FF_IVL));
  s->abits.Fill(0, kSize, 0);
  ASSERT_TRUE(wb::store::SaveDatabase(path, loaded).ok());
  EXPECT_TRUE(g_reported.empty()) << g_reported.front();
  EXPECT_EQ(snapshot.bytes.get(kSize - 1), bytes.back());
  EXPECT_EQ(s->original.get(12345), bytes[12345]);
  wb::store::SetDamageHandler(previous);

  dravhost::NewDatabase();
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded, wb::store::Check::AtOpen).ok());
  EXPECT_EQ(get_byte(0x1000000 + 99), other[99]);
  EXPECT_EQ(dravhost::SegmentAt(0x1000000)->original.get(99), bytes[99]);
}

// Addresses without a value cost nothing, in memory or in the file: four
// 256 MiB segments without bytes save and load as a few rows, and a save
// after a small change writes only what changed.
TEST(DatabaseFile, SegmentsWithoutValuesCostNothing) {
  support::TestDatabase db(0x1000, {0x90, 0xC3});
  for (ea_t start : {0x10000000u, 0x20000000u, 0x30000000u, 0x40000000u}) {
    ASSERT_TRUE(dravhost::AddSegment(start, 256u << 20, ".bss", {}, dravhost::SegmentClass::Bss));
  }
  size_t held = 0;
  for (const dravhost::Segment& s : dravhost::Segments()) {
    held += s.bytes.page_bytes() + s.flags.bits.page_bytes() + s.abits.page_bytes();
  }
  EXPECT_LE(held, 3u * dravhost::PagedArray<uint8_t>::kPageSize);
  put_byte(0x20000010, 0x42);  // one value in the middle of nowhere
  TempDir dir;
  const std::string path = dir.Path("bss.dravdb");
  ASSERT_TRUE(wb::store::SaveDatabase(path, Project{}).ok());
  EXPECT_LT(std::filesystem::file_size(path), 200u * 1024);
  dravhost::NewDatabase();
  Project loaded;
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded).ok());
  ASSERT_EQ(dravhost::Segments().size(), 5u);
  EXPECT_EQ(get_byte(0x20000010), 0x42);
  EXPECT_NE(get_flags_ex(0x20000010, 0) & FF_IVL, 0u);
  EXPECT_EQ(get_byte(0x20000011), 0xFF);
  EXPECT_EQ(get_flags_ex(0x20000011, 0) & FF_IVL, 0u);
  EXPECT_EQ(get_byte(0x1001), 0xC3);
  EXPECT_EQ(wb::store::DescribePatches(wb::store::ListPatches(), nullptr),
            "20000010  1 byte  FF -> 42\n");

  // A second value far away: the save rewrites one chunk and keeps the rest.
  put_byte(0x40000000, 0x43);
  ASSERT_TRUE(wb::store::SaveDatabase(path, loaded).ok());
  dravhost::NewDatabase();
  ASSERT_TRUE(wb::store::LoadDatabase(path, &loaded).ok());
  EXPECT_EQ(get_byte(0x20000010), 0x42);
  EXPECT_EQ(get_byte(0x40000000), 0x43);
  EXPECT_EQ(wb::store::ListPatches().size(), 2u);
}

}  // namespace
