// The database file, patches, .dif, listing and graph commands of dravlen,
// end to end: the obfuscated sample cleaned with the default rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "cli/runner.h"
#include "export/dif.h"
#include "fixtures.h"
#include "loaders/image.h"
#include "support/support.h"

namespace {

using clitest::Outcome;
using clitest::RunDravlen;

// The patch lines of the patches command without the runs that made them.
std::string PatchBytes(const std::string& text) {
  std::string out, line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (line.rfind("run ", 0) == 0) continue;
    out += line.substr(0, line.find("   run")) + "\n";
  }
  return out;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

class CleanedSample : public ::testing::Test {
 protected:
  void SetUp() override {
    support::WriteFile(dir_.Path("obfuscated.elf"), support::ReadFile(OBFUSCATED_SAMPLE));
    wb::LoadResult loaded = wb::LoadImageFile(OBFUSCATED_SAMPLE, std::nullopt);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    for (const wb::ImageSymbol& s : loaded.image.symbols) {
      if (s.name == "sum_code") start_ = s.address;
    }
    // The code to clean runs from sum_code to the end of its segment.
    for (const wb::ImageSegment& s : loaded.image.segments) {
      if (start_ >= s.start && start_ - s.start < s.size) end_ = s.start + s.size;
    }
    ASSERT_LT(start_, end_);
    range_ = Hex(start_) + ":" + Hex(end_);
  }

  Outcome Run(const std::vector<std::string>& args) {
    return RunDravlen(args, dir_.Path(), scratch_);
  }

  Outcome Clean(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"obfuscated.elf", "--select", range_,
                                     "--answer",       "At range", "--batch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  support::TempDir dir_, scratch_;
  uint32_t start_ = 0, end_ = 0;
  std::string range_;
};

// One cleaning run, then every command in a process of its own: what they
// show comes from the database file the run left.
TEST_F(CleanedSample, TheDefaultRulesCleanItAndTheDatabaseKeepsTheResult) {
  Outcome before = Run({"listing", "obfuscated.elf", "--range", range_});
  ASSERT_EQ(before.code(), 0) << before.err;

  Outcome cleaned = Clean();
  ASSERT_EQ(cleaned.code(), 0) << cleaned.err;
  for (const char* rule : {"jump-chain-near", "opposite-jumps-short", "push-pop", "call-pop",
                           "dead-store", "same-register", "lea-same", "jump-next"}) {
    EXPECT_NE(cleaned.out.find(std::string("Pattern ") + rule + " found at"), std::string::npos)
        << rule;
  }

  Outcome after = Run({"listing", "obfuscated.elf", "--range", range_});
  ASSERT_EQ(after.code(), 0) << after.err;
  EXPECT_NE(after.out, before.out);
  fixtures::ExpectGolden("obfuscated_clean.lst", after.out);
  EXPECT_EQ(Run({"listing", "obfuscated.elf", "--range", range_}).out, after.out);

  Outcome rebuilt = Run({"obfuscated.elf", "--cursor", Hex(start_), "--answer", "Rebuild code",
                         "--answer", "File name=rebuilt.txt", "--batch"});
  ASSERT_EQ(rebuilt.code(), 0) << rebuilt.err;
  fixtures::ExpectGolden("obfuscated_rebuilt.txt", support::ReadFile(dir_.Path("rebuilt.txt")));

  Outcome patches = Run({"patches", "obfuscated.elf"});
  ASSERT_EQ(patches.code(), 0) << patches.err;
  EXPECT_NE(patches.out.find("   run 1\n"), std::string::npos) << patches.out;
  EXPECT_NE(patches.out.find("\nrun 1: "), std::string::npos) << patches.out;
  EXPECT_EQ(patches.out.find("run 2"), std::string::npos)
      << patches.out;  // rebuild changes nothing
}

// The .dif of the cleaned database, applied to the untouched file, gives the
// image that save-image writes; apply-dif on a fresh database gives the same
// patches.
TEST_F(CleanedSample, DifAndSavedImageAgree) {
  ASSERT_EQ(Clean().code(), 0);
  Outcome dif = Run({"export-dif", "obfuscated.elf", "-o", "clean.dif"});
  ASSERT_EQ(dif.code(), 0) << dif.err;
  Outcome image = Run({"save-image", "obfuscated.elf", "clean.elf"});
  ASSERT_EQ(image.code(), 0) << image.err;

  std::string original = support::ReadFile(OBFUSCATED_SAMPLE);
  std::vector<uint8_t> file(original.begin(), original.end());
  wb::exporter::DifFile parsed;
  std::string error;
  ASSERT_TRUE(wb::exporter::ParseDif(support::ReadFile(dir_.Path("clean.dif")), &parsed, &error))
      << error;
  EXPECT_EQ(parsed.input_name, "obfuscated.elf");
  ASSERT_TRUE(wb::exporter::ApplyDifToBytes(parsed, &file, &error)) << error;
  EXPECT_EQ(std::string(file.begin(), file.end()), support::ReadFile(dir_.Path("clean.elf")));

  std::string patched = Run({"patches", "obfuscated.elf"}).out;
  support::WriteFile(dir_.Path("fresh.elf"), original);
  Outcome applied = Run({"apply-dif", "fresh.elf", "clean.dif"});
  ASSERT_EQ(applied.code(), 0) << applied.err;
  std::string fresh = Run({"patches", "fresh.elf"}).out;
  // The same bytes; the fresh database has no module run to name.
  EXPECT_EQ(PatchBytes(fresh), PatchBytes(patched));
  EXPECT_NE(
      PatchBytes(fresh).find("0804903F  7 bytes  74 03 75 01 E8 EB 00 -> 90 90 90 90 90 90 90\n"),
      std::string::npos)
      << fresh;
  // A second time the old bytes no longer match: refused, nothing changed.
  std::string db = support::ReadFile(dir_.Path("fresh.elf.dravdb"));
  Outcome again = Run({"apply-dif", "fresh.elf", "clean.dif"});
  EXPECT_NE(again.code(), 0);
  EXPECT_NE(again.err.find("already applied"), std::string::npos) << again.err;
  EXPECT_EQ(support::ReadFile(dir_.Path("fresh.elf.dravdb")), db);
}

TEST_F(CleanedSample, DryRunAndRevertLeaveTheOriginalBytes) {
  // A run whose form is cancelled changes nothing but is saved: the database exists.
  ASSERT_EQ(Run({"obfuscated.elf", "--cancel-form"}).code(), 0);
  std::string db_path = dir_.Path("obfuscated.elf.dravdb");
  std::string db_before = support::ReadFile(db_path);
  ASSERT_FALSE(db_before.empty());

  Outcome dry = Clean({"--dry-run"});
  ASSERT_EQ(dry.code(), 0) << dry.err;
  EXPECT_NE(dry.err.find("0804903F  7 bytes  74 03 75 01 E8 EB 00 -> 90 90 90 90 90 90 90\n"),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(support::ReadFile(db_path), db_before);
  EXPECT_EQ(Run({"patches", "obfuscated.elf"}).out, "No patches.\n");

  ASSERT_EQ(Clean().code(), 0);
  std::string listing = Run({"listing", "obfuscated.elf"}).out;
  Outcome part = Run({"revert", "obfuscated.elf", "--range", Hex(start_) + ":" + Hex(start_ + 8)});
  ASSERT_EQ(part.code(), 0) << part.err;
  EXPECT_NE(Run({"patches", "obfuscated.elf"}).out, "No patches.\n");
  ASSERT_EQ(Run({"revert", "obfuscated.elf", "--all"}).code(), 0);
  EXPECT_EQ(Run({"patches", "obfuscated.elf"}).out, "No patches.\n");
  Outcome saved = Run({"save-image", "obfuscated.elf", "back.elf"});
  ASSERT_EQ(saved.code(), 0) << saved.err;
  EXPECT_EQ(support::ReadFile(dir_.Path("back.elf")), support::ReadFile(OBFUSCATED_SAMPLE));
}

TEST_F(CleanedSample, ADamagedDatabaseIsReportedAndKept) {
  support::WriteFile(dir_.Path("obfuscated.elf.dravdb"), "not a database at all, just text\n");
  Outcome outcome = Clean();
  EXPECT_NE(outcome.code(), 0);
  EXPECT_NE(outcome.err.find("not a Dravlen database"), std::string::npos) << outcome.err;
  EXPECT_EQ(support::ReadFile(dir_.Path("obfuscated.elf.dravdb")),
            "not a database at all, just text\n");
}

TEST_F(CleanedSample, GraphsAreWrittenAsDot) {
  ASSERT_EQ(Clean().code(), 0);
  Outcome graph = Run({"graph", "obfuscated.elf", Hex(start_), "-o", "after.dot"});
  ASSERT_EQ(graph.code(), 0) << graph.err;
  std::string dot = support::ReadFile(dir_.Path("after.dot"));
  EXPECT_EQ(dot.rfind("digraph", 0), 0u) << dot;
  EXPECT_NE(dot.find("color=green"), std::string::npos) << dot;  // the loop's jnz
}

}  // namespace
