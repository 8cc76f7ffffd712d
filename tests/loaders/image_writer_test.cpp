/*
 * Tests the image writer, which copies the loaded input file to an output path with bytes replaced
 * by a per-address callback. Each test builds a Fixture: a fresh temporary folder holding an
 * executable copy of the ELF sample, loaded into an image. SaveImage is called with the input
 * path, that image, the callback and an output path. The tests then compare the output's bytes,
 * mode and reloaded contents, or check the error text and that the input and any old output are
 * left untouched.
 */
#include "loaders/image_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loaders/image.h"
#include "samples.h"
#include "support/support.h"

namespace {

using ::testing::HasSubstr;

// Byte-for-byte conversion, so file contents read as strings can be compared with the sample
// vectors.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A copy of the ELF sample in its own folder, loaded.
struct Fixture {
  support::TempDir dir;
  std::string input = dir.Path("program");
  wb::Image image;

  // The sample must load, since every test reads the image; a failed load is reported here and
  // leaves the image as default-constructed.
  Fixture() {
    support::WriteFile(input, Text(samples::Elf()));
    chmod(input.c_str(), 0755);
    const wb::LoadResult result = wb::LoadImageFile(input, std::nullopt);
    EXPECT_TRUE(result.ok) << result.error;
    image = result.image;
  }
  // Dereferences the optional entry, so it needs an image that has an entry point.
  uint32_t Entry() const { return *image.entry; }
};

auto NoChanges() {
  // A callback that answers nullopt for every address, meaning no byte is replaced and the output
  // must equal the input exactly.
  return [](uint32_t) -> std::optional<uint8_t> { return std::nullopt; };
}

TEST(SaveImage, PutsChangedBytesBackAtTheirFileOffsets) {
  Fixture f;
  const uint32_t entry = f.Entry();
  // The first segment with more memory than file bytes gives the first address past its file
  // bytes, the start of its .bss part; 0 means none was found.
  const uint32_t bss = [&] {
    for (const auto& s : f.image.segments) {
      if (s.size > s.bytes.size()) return s.start + static_cast<uint32_t>(s.bytes.size());
    }
    return 0u;
  }();
  ASSERT_NE(bss, 0u);
  // The entry's first two bytes become NOPs, the third keeps its value;
  // .bss bytes have no place in the file and are left out.
  auto byte_at = [&](uint32_t address) -> std::optional<uint8_t> {
    if (address == entry || address == entry + 1) return 0x90;
    if (address == entry + 2) return std::nullopt;
    if (address >= bss && address < bss + 64) return 0xCC;
    for (const auto& s : f.image.segments) {
      // Any address backed by file bytes reports its own current value: an unchanged answer must
      // leave the output unchanged.
      if (address >= s.start && address - s.start < s.bytes.size()) {
        return s.bytes[address - s.start];
      }
    }
    return std::nullopt;
  };
  const std::string output = f.dir.Path("patched");
  std::string error;
  ASSERT_TRUE(wb::SaveImage(f.input, f.image, byte_at, output, &error)) << error;

  std::vector<uint8_t> expected = samples::Elf();
  const uint64_t offset = *wb::FileOffsetOf(f.image, entry);
  // Only the two NOP bytes differ from the sample: entry+2 answered nullopt, and the 0xCC bytes
  // aimed at .bss have no file offset to go to.
  expected[offset] = expected[offset + 1] = 0x90;
  EXPECT_EQ(Bytes(support::ReadFile(output)), expected);
  // The input file itself must be untouched; only the output is written.
  EXPECT_EQ(Bytes(support::ReadFile(f.input)), samples::Elf());

  const wb::LoadResult reloaded = wb::LoadImageFile(output, std::nullopt);
  ASSERT_TRUE(reloaded.ok) << reloaded.error;
  EXPECT_EQ(reloaded.image.segments.size(), f.image.segments.size());
  EXPECT_EQ(reloaded.image.symbols.size(), f.image.symbols.size());

  struct stat st {};
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // a program stays runnable
}

TEST(SaveImage, ReplacesAnExistingOutputWhole) {
  Fixture f;
  const std::string output = f.dir.Path("out");
  // An old output of 100000 bytes, far longer than the sample, must be cut down, not just
  // overwritten at the front.
  support::WriteFile(output, std::string(100000, 'x'));
  std::string error;
  ASSERT_TRUE(wb::SaveImage(f.input, f.image, NoChanges(), output, &error)) << error;
  EXPECT_EQ(Bytes(support::ReadFile(output)), samples::Elf());
}

TEST(SaveImage, RefusesToOverwriteTheInputUnlessAllowed) {
  Fixture f;
  const std::string link = f.dir.Path("other-name");
  ASSERT_EQ(::link(f.input.c_str(), link.c_str()), 0);
  // A hard link and a path through "." name the same file as the input under different strings, so
  // the check must compare the files, not the paths.
  const std::string dotted = f.dir.Path(".") + "/program";
  auto nop_entry = [&](uint32_t address) -> std::optional<uint8_t> {
    if (address == f.Entry()) return 0x90;
    return std::nullopt;
  };
  for (const std::string& output : {f.input, link, dotted}) {
    std::string error;
    EXPECT_FALSE(wb::SaveImage(f.input, f.image, nop_entry, output, &error)) << output;
    EXPECT_THAT(error, HasSubstr("refusing to overwrite the input file")) << output;
    // After each refusal the input still holds the sample unchanged.
    EXPECT_EQ(Bytes(support::ReadFile(f.input)), samples::Elf());
  }
  std::string error;
  // The trailing true allows writing over the input; the entry byte then holds the NOP.
  ASSERT_TRUE(wb::SaveImage(f.input, f.image, nop_entry, f.input, &error, true)) << error;
  EXPECT_EQ(Bytes(support::ReadFile(f.input))[*wb::FileOffsetOf(f.image, f.Entry())], 0x90);
}

TEST(SaveImage, FailureLeavesNoOutputBehind) {
  Fixture f;
  std::string error;
  // The output's folder does not exist.
  EXPECT_FALSE(wb::SaveImage(f.input, f.image, NoChanges(), f.dir.Path("missing/out"), &error));
  EXPECT_THAT(error, HasSubstr("cannot write"));

  // The input is shorter than the image loaded from it: the old output
  // stays as it was.
  const std::string output = f.dir.Path("out");
  support::WriteFile(output, "old");
  // Cutting the input to 100 bytes leaves the image's file offsets pointing past its end.
  support::WriteFile(f.input, Text(samples::Elf()).substr(0, 100));
  error.clear();
  EXPECT_FALSE(wb::SaveImage(f.input, f.image, NoChanges(), output, &error));
  EXPECT_THAT(error, HasSubstr("is shorter than when it was loaded"));
  EXPECT_EQ(support::ReadFile(output), "old");

  error.clear();
  EXPECT_FALSE(wb::SaveImage(f.dir.Path("gone"), f.image, NoChanges(), output, &error));
  EXPECT_THAT(error, HasSubstr("cannot open"));
  EXPECT_EQ(support::ReadFile(output), "old");
}

}  // namespace
