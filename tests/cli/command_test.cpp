// The dravlen command end to end with stand-in plug-in modules: exit
// statuses, the exact bytes of the output channels, form answers, Ctrl-C,
// and saving the image.
#include <gtest/gtest.h>

#include <filesystem>

#include "loaders/image.h"
#include "runner.h"

namespace {

namespace fs = std::filesystem;
using clitest::Outcome;

// Runs the program in the staged directory of StagedRun; Install copies one built module from
// FAKE_PLUGIN_DIR into the host's plugins folder, so each test decides which modules the program
// finds.
class CommandTest : public clitest::StagedRun {
 protected:
  void Install(const std::string& fake) {
    fs::copy_file(std::string(FAKE_PLUGIN_DIR) + "/" + fake + ".so",
                  host_ + "/plugins/" + fake + ".so");
  }
};

TEST_F(CommandTest, ExitStatusNamesWhatWentWrong) {
  // A seven-byte file that the broken.elf case below expects to fail loading, with status 2.
  support::WriteFile(dir_.Path("work/broken.elf"), std::string("\x7f"
                                                               "ELF\x01\x01\x01",
                                                               7));
  Install("probe");
  // Each case gives the arguments, the exit status and a piece of the standard error text; the
  // statuses are 0 for success, 1 for bad arguments, 2 for a binary that cannot be loaded, 3 for
  // module trouble and 4 for output that cannot be written.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_part;
  } cases[] = {
      {{binary_, "--cancel-form"}, 0, "careful"},
      {{}, 1, "no binary"},
      {{binary_, "--no-such-option"}, 1, "--no-such-option"},
      {{binary_, "--select", "0x10"}, 1, "--select"},
      {{binary_, "--select", "5:3"}, 1, "END above START"},
      {{"revert", binary_, "--range", "8049013:8049013"}, 1, "END above START"},
      {{"listing", binary_, "--range", "804900:804910"}, 1, "no segment"},
      {{binary_, "--cursor", "zz"}, 1, "--cursor"},
      {{binary_, "--cursor", "804900"}, 1, "--cursor 804900: no segment"},
      {{binary_, "--select", "5:10"}, 1, "--select 5:10: no segment"},
      {{binary_, "--answer", "Alpha", "--cancel-form"}, 1, "excludes"},
      {{binary_, "--answer", "No such control"}, 1, "No such control"},
      {{binary_, "--answer", "Start address=nowhere"}, 1, "Start address"},
      {{binary_, "--save-image", binary_}, 1, "--overwrite-input"},
      {{dir_.Path("work/missing.elf")}, 2, "missing.elf"},
      {{dir_.Path("work/broken.elf")}, 2, "broken.elf"},
      {{binary_, "--plugin", "Nobody"}, 3, "Nobody"},
      {{binary_, "--answer", "Throw"}, 3, "probe failure"},
      {{binary_, "--cancel-form", "--db", dir_.Path("no-folder/x.dravdb")}, 4, "x.dravdb"},
      {{binary_, "--cancel-form", "--save-image", dir_.Path("no-folder/out.elf")}, 4, "out.elf"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    const Outcome outcome = Run(args);
    std::string shown;
    // The arguments joined with spaces label a failing case in the test output.
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(outcome.code(), c.code) << shown << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(c.err_part), std::string::npos) << shown << "\n" << outcome.err;
  }
  // A binary that is not there leaves nothing behind, not even a lock file.
  EXPECT_FALSE(fs::exists(dir_.Path("work/missing.elf.dravdb.lock")));
  EXPECT_FALSE(fs::exists(dir_.Path("work/missing.elf.dravdb")));
}

// With no module, one built for interface version 75, or the skipper module, the run ends with
// status 3 and writes nothing to standard output.
TEST_F(CommandTest, UnusableModulesEndWithStatus3) {
  struct Case {
    std::string fake;
    std::string err_part;
  } cases[] = {
      {"", "no plug-in module"},
      {"old", "interface version 75"},
      {"skipper", "Skipper"},
  };
  for (const Case& c : cases) {
    // The plugins folder is emptied and made again so each case sees only its own module, or none
    // when fake is empty.
    fs::remove_all(host_ + "/plugins");
    fs::create_directories(host_ + "/plugins");
    if (!c.fake.empty()) Install(c.fake);
    const Outcome outcome = Run({binary_, "--cancel-form"});
    EXPECT_EQ(outcome.code(), 3) << c.fake << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(c.err_part), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "") << c.fake;
  }
}

TEST_F(CommandTest, OutputWindowIsStandardOutputByteForByte) {
  Install("probe");
  const Outcome outcome = Run({binary_, "--cancel-form"});
  ASSERT_EQ(outcome.code(), 0) << outcome.err;
  // The cursor defaults to the entry point of the sample.
  EXPECT_EQ(outcome.out,
            "run 1 argument 0\n100% kept\nselection 0 0 0 cursor 8049000\nform cancelled\nterm\n");
  // The module's standard error text comes through unchanged as well.
  EXPECT_EQ(outcome.err, "careful: BEEF\n");
}

TEST_F(CommandTest, SelectionCursorAndAnswersReachTheModule) {
  Install("probe");
  // Addresses are read as hexadecimal with or without 0x; the module's lines show the selection,
  // the cursor and the answered form.
  const Outcome outcome =
      Run({"run", binary_, "--select", "0x8049005:8049010", "--cursor", "0x804900E", "--answer",
           "Beta", "--answer", "Interrupt twice=off", "--answer", "Note=hi there"});
  ASSERT_EQ(outcome.code(), 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "run 1 argument 0\n100% kept\nselection 1 8049005 8049010 cursor 804900E\n"
            "form 1 0 804900E hi there\ncancelled 0\ncancelled 0\nafter hide 0\nterm\n");
}

// A name works wherever an address does, with hexadecimal offsets; the
// names are the database's, so they are checked once it is open.
TEST_F(CommandTest, NamesAndOffsetsWorkAsAddresses) {
  Install("probe");
  // Worked values: compute is at 804900E, so compute+0x3 is 8049011 and compute-E is 8049000; a
  // lone name or name plus offset given to --select selects the whole item around it, 804900E to
  // 804902A for compute.
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // the module's view, or the error
  } cases[] = {
      {{"--cursor", "compute"}, "selection 0 0 0 cursor 804900E\n"},
      {{"--cursor", "compute+0x3"}, "cursor 8049011\n"},
      {{"--cursor", "compute-E"}, "cursor 8049000\n"},
      {{"--cursor", "sub_804900E+1"}, "cursor 804900F\n"},  // as the listing calls it
      {{"--select", "_start:compute+2"}, "selection 1 8049000 8049010 cursor 8049000\n"},
      {{"--cursor", "nothing"}, "--cursor nothing: neither a hexadecimal address nor a name"},
      {{"--cursor", "compute+zz"}, "--cursor compute+zz: the offset zz is not a hexadecimal"},
      {{"--cursor", "_start-8049001"}, "outside 32 bits"},
      {{"--select", "compute:_start"}, "--select compute:_start: expected START:END, END above"},
      {{"--select", "compute:nothing"}, "END nothing: neither"},
      {{"--select", "compute"}, "selection 1 804900E 804902A cursor 8049000\n"},
      {{"--select", "compute+3"}, "selection 1 804900E 804902A cursor 8049000\n"},
      {{"--select", "_start+5"}, "selection 1 8049000 804900E cursor 8049000\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {binary_, "--cancel-form"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Run(args);
    // A case counts as an error when its text does not begin with selection or cursor; errors must
    // exit 1 and show on standard error, the others exit 0 and show on standard output.
    const bool error = c.shown.rfind("selection", 0) != 0 && c.shown.rfind("cursor", 0) != 0;
    EXPECT_EQ(outcome.code(), error ? 1 : 0) << c.args.back() << "\n" << outcome.err;
    EXPECT_NE((error ? outcome.err : outcome.out).find(c.shown), std::string::npos)
        << c.args.back() << "\n"
        << outcome.out << outcome.err;
  }
}

// Without --cancel-form the form is shown with nothing answered, so the module's own note and the
// given cursor come back.
TEST_F(CommandTest, UnansweredFormKeepsTheModuleValues) {
  Install("probe");
  const Outcome outcome = Run({binary_, "--cursor", "8049007"});
  ASSERT_EQ(outcome.code(), 0) << outcome.err;
  EXPECT_NE(outcome.out.find("form 1 0 8049007 note\n"), std::string::npos) << outcome.out;
}

TEST_F(CommandTest, PicksAModuleByNameOrHotKey) {
  Install("probe");
  Install("keeper");
  Install("old");
  // With several usable modules and no --plugin the program cannot choose one and exits with 3,
  // naming --plugin.
  const Outcome several = Run({binary_, "--cancel-form"});
  EXPECT_EQ(several.code(), 3);
  EXPECT_NE(several.err.find("--plugin"), std::string::npos) << several.err;

  // Listing needs no binary; the module built for interface version 75 is shown with question
  // marks and as not usable, the others by name, hot key and file.
  const Outcome listed = Run({"--list-plugins"});
  EXPECT_EQ(listed.code(), 0) << listed.err;
  EXPECT_EQ(listed.out,
            "Keeper\tAlt-k\tkeeper.so\n?\t?\told.so (interface version 75, not usable)\n"
            "Probe\tAlt-p\tprobe.so\n");

  // A module is picked by its name, its hot key in any case, or its file name without .so.
  for (const char* selector : {"Keeper", "alt-k", "keeper"}) {
    const Outcome picked = Run({binary_, "--cancel-form", "--plugin", selector});
    EXPECT_EQ(picked.code(), 0) << selector << picked.err;
    EXPECT_EQ(picked.out.rfind("run 1", 0), 0u) << selector;
  }
  // Naming the unusable module explicitly still ends with status 3.
  const Outcome old = Run({binary_, "--cancel-form", "--plugin", "old"});
  EXPECT_EQ(old.code(), 3);
  EXPECT_NE(old.err.find("interface version 75"), std::string::npos) << old.err;
}

TEST_F(CommandTest, AModuleTheHostKeepsIsDestroyedWhenTheProgramEnds) {
  Install("keeper");
  const std::string goodbye = dir_.Path("goodbye");
  // The callback sets DRAVLEN_FAKE_GOODBYE for the run, naming the file the kept module writes
  // goodbye into; the file's text shows the module was destroyed as the program ended.
  const Outcome outcome =
      Run({binary_, "--cancel-form"}, [&] { setenv("DRAVLEN_FAKE_GOODBYE", goodbye.c_str(), 1); });
  ASSERT_EQ(outcome.code(), 0) << outcome.err;
  EXPECT_EQ(outcome.out.rfind("run 1", 0), 0u) << outcome.out;
  EXPECT_EQ(support::ReadFile(goodbye), "goodbye\n");
}

TEST_F(CommandTest, CtrlCPressesCancelOnceAndEndsTheProgramTheSecondTime) {
  Install("probe");
  const Outcome once = Run({binary_, "--answer", "Interrupt"});
  // One Ctrl-C ends the run with 130 and reports where it was cancelled.
  ASSERT_EQ(once.code(), 130) << once.err;
  EXPECT_NE(once.err.find("cancelled at "), std::string::npos) << once.err;
  // The cancel stays pressed after the wait box is hidden, for the module's
  // loops to see it.
  EXPECT_NE(once.out.find("cancelled 0\ncancelled 1\nafter hide 1\nterm\n"), std::string::npos)
      << once.out;

  // The run is kept, and says that it was cancelled.
  const Outcome listed = Run({"patches", binary_});
  EXPECT_NE(listed.out.find("run 1: "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Interrupt=on"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("; cancelled at "), std::string::npos) << listed.out;

  const Outcome twice = Run({binary_, "--answer", "Interrupt twice"});
  // A second press ends the program through SIGINT itself, before the module reaches its after
  // hide line.
  EXPECT_EQ(twice.signal(), SIGINT) << twice.out << twice.err;
  EXPECT_EQ(twice.out.find("after hide"), std::string::npos) << twice.out;
  // What the module said before the second press is not lost with the
  // program, though standard output is a file here and gathers its text.
  EXPECT_NE(twice.out.find("cancelled 0\n"), std::string::npos) << twice.out;
}

TEST_F(CommandTest, SaveImageWritesTheRunsBytesAtTheirFileOffsets) {
  Install("probe");
  const std::string before = support::ReadFile(binary_);
  const std::string saved = dir_.Path("work/saved.elf");
  const Outcome outcome = Run({binary_, "--answer", "Patch", "--answer", "Start address=0x8049011",
                               "--answer", "Note=ABC", "--save-image", saved});
  ASSERT_EQ(outcome.code(), 0) << outcome.err;

  // The input is loaded only to find the file offset of 0x8049011, where the three note bytes are
  // expected.
  const wb::LoadResult loaded = wb::LoadImageFile(binary_, std::nullopt);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  const auto offset = wb::FileOffsetOf(loaded.image, 0x8049011);
  ASSERT_TRUE(offset.has_value());
  std::string expected = before;
  expected.replace(*offset, 3, "ABC");
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(saved), expected), "");
  // Without --overwrite-input the input file stays byte for byte as it was.
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(binary_), before), "");

  // Over the input only when asked to. The second run starts from the
  // database the first one saved, so its bytes come on top of the first's.
  const Outcome over = Run({binary_, "--answer", "Patch", "--answer", "Start address=0x8049011",
                            "--answer", "Note=XY", "--save-image", binary_, "--overwrite-input"});
  ASSERT_EQ(over.code(), 0) << over.err;
  expected = before;
  // XY overwrites the first two of the saved ABC, so the bytes at the offset read XYC.
  expected.replace(*offset, 3, "XYC");
  EXPECT_EQ(clitest::FirstDifference(support::ReadFile(binary_), expected), "");
  // The database follows the input it now describes.
  const Outcome again = Run({binary_, "--cancel-form"});
  // A run after the overwrite still opens its database, now matched to the changed input, with
  // status 0.
  EXPECT_EQ(again.code(), 0) << again.err;
}

TEST_F(CommandTest, RawBinaryNeedsABaseAndLoadsThere) {
  Install("probe");
  support::WriteFile(dir_.Path("work/code.bin"), std::string("\x90\x90\xC3", 3));
  // Raw bytes without --base cannot be loaded and end with status 2.
  const Outcome no_base = Run({dir_.Path("work/code.bin"), "--cancel-form"});
  EXPECT_EQ(no_base.code(), 2) << no_base.err;

  const Outcome based = Run({dir_.Path("work/code.bin"), "--base", "0x1000", "--cancel-form"});
  ASSERT_EQ(based.code(), 0) << based.err;
  EXPECT_NE(based.out.find("cursor 1000\n"), std::string::npos) << based.out;

  // The database keeps the base: the same one again is fine, another one is
  // refused rather than quietly not used.
  EXPECT_EQ(Run({dir_.Path("work/code.bin"), "--base", "1000", "--cancel-form"}).code(), 0);
  const Outcome moved = Run({dir_.Path("work/code.bin"), "--base", "0x2000", "--cancel-form"});
  EXPECT_EQ(moved.code(), 1);
  EXPECT_NE(moved.err.find("as raw bytes at 0x1000; name another database with --db to load it "
                           "at 0x2000"),
            std::string::npos)
      << moved.err;
  // An ELF file given --base still runs, and the same command again succeeds too; asking for it
  // --raw at 8048000 is refused with 1.
  ASSERT_EQ(Run({binary_, "--base", "1000", "--cancel-form"}).code(), 0) << "an ELF file";
  EXPECT_EQ(Run({binary_, "--base", "1000", "--cancel-form"}).code(), 0) << "the same command";
  EXPECT_EQ(Run({binary_, "--raw", "--base", "8048000", "--cancel-form"}).code(), 1);

  // Up to the top of the address space (the byte at 0xFFFFFFFF left out).
  const Outcome top = Run({"listing", dir_.Path("work/code.bin"), "--base", "FFFFFFFD", "--db",
                           dir_.Path("work/top.dravdb")});
  EXPECT_EQ(top.code(), 0) << top.err;
  EXPECT_NE(top.out.find("FFFFFFFE"), std::string::npos) << top.out;
  EXPECT_NE(top.err.find("0xFFFFFFFF"), std::string::npos) << top.err;
}

}  // namespace
