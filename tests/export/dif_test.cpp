// The .dif file: export from a patched ELF program, applying it to the file
// and to a database, and its refusals.
#include "export/dif.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "dravhost/database.h"
#include "fixtures.h"
#include "input/open_binary.h"
#include "loaders/image_writer.h"
#include "store/patches.h"
#include "support/support.h"

namespace {

using wb::exporter::DifFile;

// A program whose .text and .data come from the file at offsets that differ
// from their addresses, and a .bss whose bytes come from nowhere (the
// loader makes one segment of .data and .bss).
class DifOnElf : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("prog.elf");
    fixtures::BuildElf(
        "section .text\nglobal _start\n_start: test eax, eax\n jz .l\n inc eax\n.l: ret\n"
        "section .data\nvalue: dd 0x11223344\nsection .bss\nbuf: resb 16\n",
        path_);
    Open();
    text_ = Find("_start");
    data_ = Find("value");
    bss_ = Find("buf");
  }

  void Open() {
    wb::LoadResult loaded = wb::LoadImageFile(path_, std::nullopt);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    image_ = loaded.image;
    std::string error;
    ASSERT_TRUE(wb::FillDatabase(image_, &error)) << error;
    project_ = {};
    ASSERT_TRUE(wb::store::DescribeInput(path_, image_, &project_, &error)) << error;
  }

  ea_t Find(const std::string& name) {
    for (const wb::ImageSymbol& s : image_.symbols) {
      if (s.name == name) return s.address;
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }

  // Patches two bytes of .text, one of .data, one of .bss.
  void Patch() {
    put_byte(text_ + 2, 0xEB);
    put_byte(text_ + 3, 0x00);
    put_byte(data_ + 1, 0x99);
    put_byte(bss_ + 4, 0x42);
  }

  support::TempDir dir_;
  std::string path_;
  wb::Image image_;
  wb::store::Project project_;
  ea_t text_ = 0, data_ = 0, bss_ = 0;
};

TEST_F(DifOnElf, ExportedDifTurnsTheFileIntoThePatchedImage) {
  Patch();
  std::vector<std::string> warnings;
  std::string error, dif_path = dir_.Path("prog.dif");
  ASSERT_TRUE(wb::exporter::ExportDif(dif_path, project_, &warnings, &error)) << error;
  ASSERT_EQ(warnings.size(), 1u);  // the .bss byte has no file offset
  EXPECT_NE(warnings[0].find("not from the input file"), std::string::npos);

  std::string text = support::ReadFile(dif_path);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "This difference file was created by Dravlen");
  std::getline(lines, line);
  EXPECT_EQ(line, "");
  std::getline(lines, line);
  EXPECT_EQ(line, "prog.elf");
  int entries = 0;
  for (; std::getline(lines, line); ++entries) {
    EXPECT_TRUE(std::regex_match(line, std::regex("[0-9A-F]{8}: [0-9A-F]{2} [0-9A-F]{2}"))) << line;
  }
  EXPECT_EQ(entries, 3);

  // The loaders' image writer makes the patched file from the database; the
  // .dif applied to the original file must give the same bytes.
  std::string image_path = dir_.Path("patched.elf");
  ASSERT_TRUE(wb::SaveImage(
      path_, image_,
      [](uint32_t ea) -> std::optional<uint8_t> {
        if (!(get_flags_ex(ea, 0) & FF_IVL)) return std::nullopt;
        return get_byte(ea);
      },
      image_path, &error))
      << error;
  std::string original = support::ReadFile(path_);
  std::vector<uint8_t> file(original.begin(), original.end());
  DifFile dif;
  ASSERT_TRUE(wb::exporter::ParseDif(text, &dif, &error)) << error;
  ASSERT_TRUE(wb::exporter::ApplyDifToBytes(dif, &file, &error)) << error;
  std::string patched = support::ReadFile(image_path);
  EXPECT_EQ(std::string(file.begin(), file.end()), patched);
  EXPECT_NE(patched, original);
  // Applying it a second time is refused: the old bytes are gone.
  EXPECT_FALSE(wb::exporter::ApplyDifToBytes(dif, &file, &error));
}

// Patches only in .bss: nothing could go into the file, so no file is made,
// the error says so and the warning names the byte left out.
TEST_F(DifOnElf, PatchesWithoutFileBytesWriteNothing) {
  put_byte(bss_ + 4, 0x42);
  std::vector<std::string> warnings;
  std::string error, dif_path = dir_.Path("prog.dif");
  EXPECT_FALSE(wb::exporter::ExportDif(dif_path, project_, &warnings, &error));
  EXPECT_NE(error.find("prog.dif was not written"), std::string::npos) << error;
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dif_path));
}

TEST_F(DifOnElf, ApplyingToTheDatabaseRecreatesThePatches) {
  Patch();
  wb::store::RevertRange(bss_, bss_ + 16);
  std::vector<wb::store::PatchRun> wanted = wb::store::ListPatches();
  std::string error, dif_path = dir_.Path("prog.dif");
  ASSERT_TRUE(wb::exporter::ExportDif(dif_path, project_, nullptr, &error)) << error;

  Open();  // a fresh database of the unpatched file
  ASSERT_TRUE(wb::store::ListPatches().empty());
  size_t applied = 0;
  ASSERT_TRUE(wb::exporter::ApplyDifFile(dif_path, project_, &applied, &error)) << error;
  EXPECT_EQ(applied, 3u);
  std::vector<wb::store::PatchRun> got = wb::store::ListPatches();
  ASSERT_EQ(got.size(), wanted.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start, wanted[i].start);
    EXPECT_EQ(got[i].old_bytes, wanted[i].old_bytes);
    EXPECT_EQ(got[i].new_bytes, wanted[i].new_bytes);
  }
}

// Every refusal names the problem and leaves every byte as it was, also the
// entries before the one that fails.
TEST_F(DifOnElf, RefusesAndAppliesNothing) {
  uint64_t text_offset = *wb::store::FileOffsetOf(project_, text_);
  char first[32], wrong[32], beyond[32];
  std::snprintf(first, sizeof first, "%08llX: 85 90", static_cast<unsigned long long>(text_offset));
  std::snprintf(wrong, sizeof wrong, "%08llX: 00 90",
                static_cast<unsigned long long>(text_offset + 1));
  std::snprintf(beyond, sizeof beyond, "%08X: 00 90", 0x7FFFFFF);
  std::string head = "This difference file was created by Dravlen\n\nprog.elf\n";
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {head + first + "\n" + wrong + "\n", std::string(wrong).substr(0, 8) + " (address"},
      {head + first + "\n" + beyond + "\n", "07FFFFFF is not part of any loaded segment"},
      {head + first + "\nrubbish here\n", "line 5: expected \"OFFSET: OLD NEW\""},
      {head + first + "\n" + first + "\n",
       "holds 90, not 85 as the file expects (already applied?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    support::WriteFile(dir_.Path("bad.dif"), c.text);
    std::string error;
    size_t applied = 99;
    EXPECT_FALSE(wb::exporter::ApplyDifFile(dir_.Path("bad.dif"), project_, &applied, &error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_TRUE(wb::store::ListPatches().empty());
  }
}

TEST(DifText, ReadsWhatItWritesAndToleratesOtherLineEnds) {
  DifFile dif{"title", "a.exe", {{0x412, 0x74, 0xEB}, {0x1000000FF, 0x00, 0x01}}};
  std::string text = wb::exporter::FormatDif(dif);
  EXPECT_EQ(text, "title\n\na.exe\n00000412: 74 EB\n1000000FF: 00 01\n");
  DifFile back;
  std::string error;
  ASSERT_TRUE(wb::exporter::ParseDif(text, &back, &error)) << error;
  EXPECT_EQ(back.input_name, "a.exe");
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].offset, 0x1000000FFu);

  ASSERT_TRUE(wb::exporter::ParseDif("T\r\n\r\nb.bin\r\n0000000a: eb 90\r\n", &back, &error));
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].offset, 10u);
  EXPECT_EQ(back.entries[0].old_value, 0xEB);
  for (const char* bad :
       {"", "T\n\nb\n00000001: 7 90\n", "T\n\nb\n00000001: 74 90 11\n", "T\n\nb\nXYZ: 74 90\n",
        // not .dif files at all: a line of text alone, and a program
        "garbage\n",
        "\x7f"
        "ELF\x01\x01\n\nname\n"}) {
    EXPECT_FALSE(wb::exporter::ParseDif(bad, &back, &error)) << bad;
  }
}

}  // namespace
