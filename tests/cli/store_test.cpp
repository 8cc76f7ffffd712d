// The database file beside the binary across runs, and the commands that
// look at it, undo it and export it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "loaders/image.h"
#include "runner.h"
#include "store/database_lock.h"

namespace {

namespace fs = std::filesystem;
using clitest::Outcome;

class StoreTest : public clitest::StagedRun {
 protected:
  void SetUp() override {
    StagedRun::SetUp();
    fs::copy_file(std::string(FAKE_PLUGIN_DIR) + "/probe.so", host_ + "/plugins/probe.so");
    const wb::LoadResult loaded = wb::LoadImageFile(binary_, std::nullopt);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    offset_ = wb::FileOffsetOf(loaded.image, kPatched).value();
  }

  // The probe writes "AB" over the EB 00 at kPatched.
  Outcome Patch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        binary_,    "--answer", "Patch", "--answer", fmt::format("Start address={:X}", kPatched),
        "--answer", "Note=AB"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  static constexpr uint32_t kPatched = 0x8049011;
  std::string db_ = binary_ + ".dravdb";
  uint64_t offset_ = 0;
};

TEST_F(StoreTest, RunsAreKeptBesideTheBinaryUnlessAskedNotTo) {
  const Outcome dry = Patch({"--dry-run"});
  ASSERT_EQ(dry.code(), 0) << dry.err;
  EXPECT_NE(dry.err.find("08049011  2 bytes  EB 00 -> 41 42"), std::string::npos) << dry.err;
  EXPECT_FALSE(fs::exists(db_));
  ASSERT_EQ(Patch({"--no-save"}).code(), 0);
  EXPECT_FALSE(fs::exists(db_));

  ASSERT_EQ(Patch().code(), 0);
  ASSERT_TRUE(fs::exists(db_));
  const Outcome listed = Run({"patches", binary_});
  ASSERT_EQ(listed.code(), 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("08049011  2 bytes  EB 00 -> 41 42   run 1", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("Patch=on"), std::string::npos) << "the form's answers are recorded";

  // The next run sees the patched bytes, and the database can be named
  // instead of the binary.
  const Outcome second = Run({"run", binary_, "--answer", "Start address=8049011"});
  ASSERT_EQ(second.code(), 0) << second.err;
  EXPECT_EQ(Run({"patches", db_}).out, listed.out);

  const Outcome elsewhere = Patch({"--db", dir_.Path("other.dravdb")});
  ASSERT_EQ(elsewhere.code(), 0) << elsewhere.err;
  EXPECT_TRUE(fs::exists(dir_.Path("other.dravdb")));
}

TEST_F(StoreTest, RevertExportAndApplyTheChangedBytes) {
  ASSERT_EQ(Patch().code(), 0);
  const Outcome exported = Run({"export-dif", binary_, "-o", dir_.Path("work/patch.dif")});
  ASSERT_EQ(exported.code(), 0) << exported.err;
  const std::string dif = support::ReadFile(dir_.Path("work/patch.dif"));
  EXPECT_NE(dif.find(fmt::format("{:08X}: EB 41\n{:08X}: 00 42\n", offset_, offset_ + 1)),
            std::string::npos)
      << dif;

  EXPECT_EQ(Run({"revert", binary_}).code(), 1) << "a range or --all is needed";
  const Outcome reverted = Run({"revert", binary_, "--all"});
  ASSERT_EQ(reverted.code(), 0) << reverted.err;
  EXPECT_EQ(reverted.out, "Reverted 2 bytes.\n");
  EXPECT_EQ(Run({"patches", binary_}).out, "No patches.\n");

  const Outcome applied = Run({"apply-dif", binary_, dir_.Path("work/patch.dif")});
  ASSERT_EQ(applied.code(), 0) << applied.err;
  EXPECT_NE(Run({"patches", binary_}).out.find("EB 00 -> 41 42"), std::string::npos);
  // Applying it again finds the new bytes where the old ones should be.
  const Outcome again = Run({"apply-dif", binary_, dir_.Path("work/patch.dif")});
  EXPECT_EQ(again.code(), 2);
  EXPECT_EQ(again.err.rfind("dravlen: " + dir_.Path("work/patch.dif") + ": offset ", 0), 0u)
      << again.err;

  const Outcome range = Run({"revert", binary_, "--range", "8049012:8049013"});
  EXPECT_EQ(range.out, "Reverted 1 byte.\n");
  const std::string saved = dir_.Path("work/saved.elf");
  ASSERT_EQ(Run({"save-image", binary_, saved}).code(), 0);
  std::string expected = support::ReadFile(binary_);
  expected[offset_] = 'A';
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(saved), expected), "");
  EXPECT_EQ(Run({"save-image", binary_, binary_}).code(), 1) << "never over the input unasked";
}

TEST_F(StoreTest, AnImageThatCannotBeWrittenLosesNotTheRun) {
  // The probe puts a folder where the image goes during the run: it passed
  // the checks made before the run, and the image cannot take its place.
  const std::string image = dir_.Path("work/blocked");
  const Outcome outcome = Patch({"--answer", "Block", "--save-image", image});
  EXPECT_EQ(outcome.code(), 4);
  EXPECT_NE(outcome.err.find("cannot write " + image + ": it is a folder"), std::string::npos)
      << outcome.err;
  EXPECT_NE(Run({"patches", binary_}).out.find("EB 00 -> 41 42"), std::string::npos)
      << "the run is in the database";
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(binary_),
                                     support::ReadFile(DRAVLEN_STAGE_DIR "/examples/sample.elf")),
            "");
}

TEST_F(StoreTest, NoFolderForTheResultsIsFoundBeforeTheRun) {
  for (const char* option : {"--db", "--save-image"}) {
    const Outcome outcome = Patch({option, dir_.Path("no-folder/out")});
    EXPECT_EQ(outcome.code(), 4) << option;
    EXPECT_NE(outcome.err.find("no-folder/out: there is no folder"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.out, "") << option << ": the module did not run";
  }
  EXPECT_FALSE(fs::exists(db_));
  // Nothing is written with --no-save, so any --db will do.
  EXPECT_EQ(Patch({"--no-save", "--db", dir_.Path("no-folder/out")}).code(), 0);
}

TEST_F(StoreTest, ADatabaseOpenedByItselfFindsItsInputBesideIt) {
  // Made from the work folder with a relative path, then moved with its
  // input; another file now has the input's name in the work folder.
  ASSERT_EQ(Run({"sample.elf", "--cancel-form"}).code(), 0);
  const std::string moved = dir_.Path("moved");
  fs::create_directories(moved);
  fs::rename(db_, moved + "/sample.elf.dravdb");
  fs::copy_file(binary_, moved + "/sample.elf");
  fs::remove(binary_);
  fs::copy_file(DRAVLEN_STAGE_DIR "/examples/obfuscated.elf", binary_);
  const Outcome found = Run({"patches", moved + "/sample.elf.dravdb"});
  EXPECT_EQ(found.code(), 0) << found.err;

  fs::remove(moved + "/sample.elf");
  const Outcome changed = Run({"patches", moved + "/sample.elf.dravdb"});
  EXPECT_EQ(changed.code(), 2);
  EXPECT_NE(changed.err.find("has changed"), std::string::npos) << changed.err;

  fs::remove(binary_);
  const Outcome missing = Run({"patches", moved + "/sample.elf.dravdb"});
  EXPECT_EQ(missing.code(), 2);
  EXPECT_NE(missing.err.find("cannot find its input file sample.elf"), std::string::npos)
      << missing.err;
}

TEST_F(StoreTest, ListingAndGraphOfTheDatabase) {
  ASSERT_EQ(Patch().code(), 0);
  const Outcome listing = Run({"listing", binary_, "--range", "8049011:8049013"});
  ASSERT_EQ(listing.code(), 0) << listing.err;
  EXPECT_NE(listing.out.find("08049011"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("0804900E"), std::string::npos) << listing.out;

  ASSERT_EQ(Run({"listing", binary_, "-o", dir_.Path("work/all.lst")}).code(), 0);
  EXPECT_NE(support::ReadFile(dir_.Path("work/all.lst")).find("08049000"), std::string::npos);

  const Outcome named = Run({"listing", binary_, "--range", "compute+3:compute+5"});
  ASSERT_EQ(named.code(), 0) << named.err;
  EXPECT_EQ(named.out, listing.out);
  const Outcome graph = Run({"graph", binary_, "compute"});
  ASSERT_EQ(graph.code(), 0) << graph.err;
  EXPECT_EQ(graph.out.rfind("digraph", 0), 0u) << graph.out;
  EXPECT_EQ(Run({"graph", binary_, "nowhere"}).code(), 1);
  EXPECT_EQ(Run({"graph", binary_, "80490E"}).code(), 1) << "a digit short: outside the database";
}

TEST_F(StoreTest, XrefsListsTheReferencesToAndFromAnAddress) {
  const Outcome called = Run({"xrefs", binary_, "compute"});
  ASSERT_EQ(called.code(), 0) << called.err;
  EXPECT_EQ(called.out.rfind("0804900E compute\nReferenced by:\n", 0), 0u) << called.out;
  EXPECT_NE(called.out.find("\n  08049000  call       _start               call    compute\n"),
            std::string::npos)
      << called.out;
  // The call: flow to the next instruction and the call to compute, by name.
  const Outcome caller = Run({"xrefs", binary_, "_start"});
  ASSERT_EQ(caller.code(), 0) << caller.err;
  EXPECT_NE(caller.out.find("Referenced by:\n  none\nRefers to:\n"
                            "  08049005  flow       _start+5             mov     ebx, eax\n"
                            "  0804900E  call       compute              push    ebp\n"),
            std::string::npos)
      << caller.out;
  EXPECT_EQ(Run({"xrefs", binary_, "nowhere"}).code(), 1);
  EXPECT_EQ(Run({"xrefs", binary_, "80490E"}).code(), 1);
}

TEST_F(StoreTest, OutputsNeverGoOverTheInputOrItsDatabase) {
  ASSERT_EQ(Patch().code(), 0);
  const std::string binary = support::ReadFile(binary_), database = support::ReadFile(db_);
  for (const std::string& own : {binary_, db_}) {
    for (const std::vector<std::string>& command : {std::vector<std::string>{"listing", binary_},
                                                    {"export-dif", binary_},
                                                    {"graph", binary_, "804900E"}}) {
      std::vector<std::string> args = command;
      args.insert(args.end(), {"-o", own});
      const Outcome outcome = Run(args);
      EXPECT_EQ(outcome.code(), 1) << command[0] << " -o " << own;
      EXPECT_NE(outcome.err.find("choose another file"), std::string::npos) << outcome.err;
    }
  }
  EXPECT_EQ(Run({"save-image", binary_, db_}).code(), 1);
  EXPECT_EQ(Patch({"--save-image", db_}).code(), 1);
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(binary_), binary), "");
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(db_), database), "");
}

// Before any database exists: names a later command would take for a
// database, a start that is not code or not in the database, and an export
// of nothing. Each says what is wrong, and nothing is written.
TEST_F(StoreTest, WhatCannotBeMeantIsRefusedAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string said;  // on standard error, or on standard output for status 0
  } cases[] = {
      {{"graph", binary_, "-o", "sample.elf.dravdb"}, 1, "is the database file"},
      {{"graph", binary_, "-o", "sample.elf.dravdb.lock"}, 1, "is the database's lock file"},
      {{"export-dif", binary_, "-o", "other.dravdb.lock"}, 1, "lock file of other.dravdb"},
      {{"listing", binary_, "-o", dir_.Path("work/sample.elf.dravdb.lock")}, 1, "lock file"},
      {{"graph", binary_, "compute", "-o", "other.dravdb"}, 1, "taken for the database of other"},
      {{"listing", binary_, "-o", dir_.Path("work/other.dravdb")}, 1, "choose another file"},
      {{"export-dif", binary_, "-o", "other.dravdb"}, 1, "taken for the database"},
      {{"save-image", binary_, "other.dravdb"}, 1, "taken for the database"},
      {{binary_, "--cancel-form", "--save-image", "other.dravdb"}, 1, "--save-image other.dravdb"},
      {{"save-image", binary_, binary_}, 1, "--overwrite-input"},
      {{"save-image", binary_, "sample.elf"}, 1, "--overwrite-input"},
      {{"graph", binary_, "_start+1"}, 1, "no instruction starts at 8049001"},
      {{"graph", binary_, "_start+1", "-o", "g.dot"}, 1, "no instruction starts at 8049001"},
      {{binary_, "--answer", "Patch", "--answer", "Start address=10"},
       1,
       "\"Start address=0x10\": no segment of"},
      {{"export-dif", binary_}, 0, "sample.elf.dif was not written."},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Run(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(outcome.code(), c.code) << shown << "\n" << outcome.err;
    EXPECT_NE((c.code == 0 ? outcome.out : outcome.err).find(c.said), std::string::npos)
        << shown << "\n"
        << outcome.out << outcome.err;
  }
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(work_)) {
    files.insert(entry.path().filename().string());
  }
  files.erase("sample.elf.dravdb.lock");  // the run's lock file stays by design
  EXPECT_EQ(files, std::set<std::string>{"sample.elf"});
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(binary_),
                                     support::ReadFile(DRAVLEN_STAGE_DIR "/examples/sample.elf")),
            "");
}

TEST_F(StoreTest, ADatabaseOfAnotherBinaryIsRefused) {
  ASSERT_EQ(Patch().code(), 0);
  std::string changed = support::ReadFile(binary_);
  changed[offset_ + 2] ^= 1;
  support::WriteFile(binary_, changed);
  const Outcome outcome = Run({"patches", binary_});
  EXPECT_EQ(outcome.code(), 2);
  EXPECT_NE(outcome.err.find("--db"), std::string::npos) << outcome.err;

  // The database of one binary named for another: refused, and it is not
  // offered for removal, since it holds the first binary's work.
  fs::copy_file(DRAVLEN_STAGE_DIR "/examples/obfuscated.elf", dir_.Path("work/other.elf"));
  const std::string db_text = support::ReadFile(db_);
  const Outcome other = Run({dir_.Path("work/other.elf"), "--db", db_, "--cancel-form"});
  EXPECT_EQ(other.code(), 2);
  EXPECT_NE(other.err.find("was made for sample.elf, not for other.elf"), std::string::npos)
      << other.err;
  EXPECT_EQ(other.err.find("remove"), std::string::npos) << other.err;
  EXPECT_EQ(support::ReadFile(db_), db_text);

  support::WriteFile(db_, "not a database");
  EXPECT_EQ(Run({binary_, "--cancel-form"}).code(), 2);
  EXPECT_EQ(support::ReadFile(db_), "not a database");
}

}  // namespace

// A second process on the same database is refused before it does anything,
// naming the holder, or waits for it with --wait; never do both save and one
// silently lose the other's work.
TEST_F(StoreTest, OneProcessAtATimePerDatabase) {
  int release[2], ready[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(release[1]);
    wb::store::DatabaseLock lock;
    std::string error;
    if (!lock.Acquire(db_, false, &error)) _exit(1);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    while (read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(release[0]);
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder did not get the lock";

  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{}, {"--select", "8049000:8049020"}}) {
    const Outcome busy = Patch(refused);
    EXPECT_EQ(busy.code(), 2) << busy.err;
    EXPECT_NE(busy.err.find(fmt::format("is in use by another dravlen process (pid {})", holder)),
              std::string::npos)
        << busy.err;
    EXPECT_FALSE(fs::exists(db_)) << "nothing was saved";
  }
  support::WriteFile(work_ + "/x.dif", "This difference file was created by Dravlen\n");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"revert", binary_, "--all"}, {"apply-dif", binary_, "x.dif"}}) {
    const Outcome busy = Run(command);
    EXPECT_NE(busy.err.find("in use by another dravlen process"), std::string::npos)
        << command[0] << ": " << busy.err;
  }
  // Reading is not writing: the commands that only look are not held up.
  EXPECT_EQ(Run({"patches", binary_}).code(), 0);
  EXPECT_EQ(Patch({"--no-save"}).code(), 0);

  support::TempDir other_scratch;
  Outcome waited;
  std::thread second([&] {
    waited = clitest::RunDravlen(
        {"--host-dir", host_, binary_, "--wait", "--answer", "Patch", "--answer",
         fmt::format("Start address={:X}", kPatched), "--answer", "Note=AB"},
        work_, other_scratch);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(release[1]);
  second.join();
  int status = 0;
  waitpid(holder, &status, 0);
  close(ready[0]);
  EXPECT_EQ(waited.code(), 0) << waited.err;
  EXPECT_EQ(Run({"patches", binary_}).out.rfind("08049011  2 bytes  EB 00 -> 41 42   run 1", 0),
            0u);
}

// An empty database left by a first save that was killed (before first saves
// were made beside the file) does not block the binary forever.
TEST_F(StoreTest, AnEmptyDatabaseLeftByAFirstSaveIsReplaced) {
  support::WriteFile(db_, "");
  const Outcome listed = Run({"patches", binary_});
  EXPECT_EQ(listed.code(), 0) << listed.err;
  EXPECT_NE(listed.err.find("the database file is empty"), std::string::npos) << listed.err;
  const Outcome patched = Patch();
  ASSERT_EQ(patched.code(), 0) << patched.err;
  EXPECT_EQ(Run({"patches", binary_}).out.rfind("08049011  2 bytes  EB 00 -> 41 42   run 1", 0),
            0u);
}

// A damaged chunk of the database ends the command that uses it, with the
// status of an input that cannot be used and before anything is saved; a
// command that never uses it (the patch list of a database without patches)
// is not stopped by it, and a full check finds it at once.
TEST_F(StoreTest, ADamagedChunkEndsTheCommandThatUsesIt) {
  ASSERT_EQ(Run({binary_, "--cancel-form"}).code(), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE segment_data SET data = x'00' || substr(data, 2)"
                         " WHERE start = 134516736",  // .text, 0x8049000
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
  const std::string damaged = "the database file is damaged: segment .text has damaged contents";
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"patches", binary_}, 0},
      {{"patches", binary_, "--full-check"}, 2},
      {{"listing", binary_}, 2},
      {{binary_, "--answer", "Patch", "--answer", "Start address=8049011", "--answer", "Note=AB"},
       2},
  };
  const std::string before = support::ReadFile(db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code(), c.code) << outcome.err;
    EXPECT_EQ(outcome.err.find(damaged) != std::string::npos, c.code != 0) << outcome.err;
  }
  EXPECT_TRUE(support::ReadFile(db_) == before) << "nothing was saved";
}

// A FIFO gives its bytes once: the input is refused at once, never read and
// then waited on to be read again, whether or not it has a database.
TEST_F(StoreTest, AFifoInputIsRefusedWithoutWaiting) {
  const auto time_limit = [] { alarm(30); };  // a hang fails the test
  for (const bool with_database : {false, true}) {
    SCOPED_TRACE(with_database ? "with a database" : "without a database");
    fs::remove(db_);
    if (with_database) {
      ASSERT_EQ(Patch().code(), 0);
    }
    fs::remove(binary_);
    ASSERT_EQ(mkfifo(binary_.c_str(), 0644), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{binary_, "--answer", "Patch"}, {"patches", binary_}}) {
      const Outcome run = Run(args, time_limit);
      EXPECT_EQ(run.signal(), 0) << "still waiting on the FIFO";
      EXPECT_EQ(run.code(), 2) << run.err;
      EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
    }
    EXPECT_EQ(fs::exists(db_), with_database);
    fs::remove(binary_);
    fs::copy_file(DRAVLEN_STAGE_DIR "/examples/sample.elf", binary_);
  }
}

// --json: one document on standard output that says what the text says.
TEST_F(StoreTest, JsonDocumentsHoldWhatTheTextShows) {
  ASSERT_EQ(Patch().code(), 0);
  auto parse = [&](const std::vector<std::string>& args) {
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.code(), 0) << args[0] << "\n" << outcome.err;
    return nlohmann::json::parse(outcome.out);  // throws, failing the test, when it is not JSON
  };

  const nlohmann::json patches = parse({"patches", binary_, "--json"});
  ASSERT_EQ(patches["patches"].size(), 1u) << patches.dump();
  const nlohmann::json& patch = patches["patches"][0];
  EXPECT_EQ(patch["start"], kPatched);
  EXPECT_EQ(patch["end"], kPatched + 2);
  EXPECT_EQ(patch["size"], 2);
  EXPECT_EQ(patch["old"], "EB 00");
  EXPECT_EQ(patch["new"], "41 42");
  EXPECT_EQ(patch["runs"], nlohmann::json::array({1}));
  ASSERT_EQ(patches["runs"].size(), 1u);
  const nlohmann::json& run = patches["runs"][0];
  EXPECT_EQ(run["id"], 1);
  EXPECT_FALSE(run.contains("outcome"));  // it ran to its end
  EXPECT_EQ(run["changed"], 2);
  const std::vector<std::string> answers = run["answers"];
  EXPECT_NE(std::find(answers.begin(), answers.end(), "Patch=on"), answers.end());
  EXPECT_EQ(parse({"patches", binary_, "--json", "--range", "8049000:8049010"})["patches"].size(),
            0u);

  // Every function of the text, in its order, and nothing else.
  for (const std::vector<std::string>& range :
       {std::vector<std::string>{}, {"--range", "compute:compute+1"}}) {
    std::vector<std::string> args = {"functions", binary_};
    args.insert(args.end(), range.begin(), range.end());
    const Outcome text = Run(args);
    args.push_back("--json");
    const nlohmann::json document = parse(args);
    std::string from_json;
    for (const nlohmann::json& f : document["functions"]) {
      from_json += fmt::format("{:08X} {:08X} {}\n", f["start"].get<uint32_t>(),
                               f["end"].get<uint32_t>(), f["name"].get<std::string>());
    }
    EXPECT_EQ(from_json, text.out);
    EXPECT_FALSE(from_json.empty());
  }

  const nlohmann::json caller = parse({"xrefs", binary_, "_start", "--json"});
  EXPECT_EQ(caller["address"], 0x8049000);
  EXPECT_EQ(caller["name"], "_start");
  EXPECT_EQ(caller["referenced_by"], nlohmann::json::array());
  const nlohmann::json expected = nlohmann::json::parse(R"([
      {"address": 134516741, "kind": "flow", "name": "_start+5", "text": "mov     ebx, eax"},
      {"address": 134516750, "kind": "call", "name": "compute", "text": "push    ebp"}])");
  EXPECT_EQ(caller["refers_to"], expected) << caller.dump(2);
  const nlohmann::json called = parse({"xrefs", binary_, "compute", "--json"});
  const nlohmann::json call = nlohmann::json::parse(
      R"({"address": 134516736, "kind": "call", "name": "_start", "text": "call    compute"})");
  const nlohmann::json& by = called["referenced_by"];
  EXPECT_NE(std::find(by.begin(), by.end(), call), by.end()) << called.dump(2);
}

// Under ASan the shadow memory alone needs terabytes of address space, so a
// limit on it cannot be set there; the test is built only without ASan.
#if !defined(__SANITIZE_ADDRESS__)
// A 180-byte ELF file whose four segments are 256 MiB of bss each: bytes
// without a value cost nothing to load, keep or save, so a run on it and the
// commands after it work under a 400 MiB limit on the address space (they
// used to need over 8 GB), and its database stays small.
TEST_F(StoreTest, HugeSegmentsWithoutBytesCostNothing) {
  std::string elf(52 + 4 * 32, '\0');
  auto put = [&](size_t at, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) elf[at + i] = static_cast<char>(value >> (8 * i));
  };
  elf.replace(0, 4,
              "\x7f"
              "ELF");
  elf[4] = 1;  // 32-bit
  elf[5] = 1;  // little-endian
  elf[6] = 1;
  put(16, 2, 2);           // ET_EXEC
  put(18, 3, 2);           // EM_386
  put(20, 1, 4);           // version
  put(24, 0x10000000, 4);  // entry
  put(28, 52, 4);          // program headers
  put(40, 52, 2);          // header size
  put(42, 32, 2);          // program header size
  put(44, 4, 2);           // four of them
  for (int i = 0; i < 4; ++i) {
    const size_t ph = 52 + 32 * i;
    put(ph, 1, 4);                           // PT_LOAD
    put(ph + 8, 0x10000000u * (i + 1), 4);   // vaddr
    put(ph + 12, 0x10000000u * (i + 1), 4);  // paddr
    put(ph + 20, 256u << 20, 4);             // memsz; filesz 0
    put(ph + 24, 6, 4);                      // rw
  }
  const std::string path = work_ + "/bss.elf";
  support::WriteFile(path, elf);
  const auto limited = [] {
    const rlimit limit{400u << 20, 400u << 20};
    setrlimit(RLIMIT_AS, &limit);
    alarm(60);
  };
  // The probe writes "AB" into the second segment, as the run's work.
  const Outcome run =
      Run({path, "--answer", "Patch", "--answer", "Note=AB", "--answer", "Start address=20000010"},
          limited);
  EXPECT_EQ(run.signal(), 0);
  ASSERT_EQ(run.code(), 0) << run.err;
  EXPECT_LT(fs::file_size(path + ".dravdb"), 1u << 20);
  const Outcome listed = Run({"patches", path}, limited);
  EXPECT_EQ(listed.code(), 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("20000010  2 bytes  FF FF -> 41 42   run 1", 0), 0u) << listed.out;
}
#endif
