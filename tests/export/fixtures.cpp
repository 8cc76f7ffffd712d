#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dravhost/database.h"
#include "support/support.h"

namespace fixtures {

void BuildElf(const std::string& source, const std::string& path) {
  support::TempDir dir;
  std::string src = dir.Path("in.asm"), obj = dir.Path("in.o"), log = dir.Path("log");
  support::WriteFile(src, "BITS 32\n" + source + "\n");
  std::string nasm =
      std::string(DRAVLEN_NASM) + " -f elf32 -o '" + obj + "' '" + src + "' 2>'" + log + "'";
  ASSERT_EQ(std::system(nasm.c_str()), 0) << support::ReadFile(log);
  std::string ld =
      std::string(EXPORT_TEST_LD) + " -m elf_i386 -o '" + path + "' '" + obj + "' 2>'" + log + "'";
  ASSERT_EQ(std::system(ld.c_str()), 0) << support::ReadFile(log);
}

void FillDatabase(const wb::Image& image) {
  dravhost::NewDatabase();
  for (const wb::ImageSegment& s : image.segments) {
    ASSERT_TRUE(dravhost::AddSegment(s.start, s.size, s.name, s.bytes, s.executable)) << s.name;
  }
  for (const wb::ImageSymbol& sym : image.symbols) dravhost::SetName(sym.address, sym.name);
  if (image.entry) dravhost::AddEntryPoint(*image.entry);
  autoWait();
}

void ExpectGolden(const std::string& name, const std::string& text) {
  std::string path = std::string(EXPORT_GOLDEN_DIR) + "/" + name;
  const char* rebase = std::getenv("DRAVLEN_REBASE");
  if (rebase && std::string(rebase) == "1") {
    support::TempDir dir;
    support::WriteFile(dir.Path("new"), text);
    if (!std::filesystem::exists(path)) support::WriteFile(path, "");
    std::string diff = "diff -u '" + path + "' '" + dir.Path("new") + "'";
    (void)std::system(diff.c_str());
    support::WriteFile(path, text);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path))
      << path << " is missing; run with DRAVLEN_REBASE=1 to write it";
  EXPECT_EQ(support::ReadFile(path), text)
      << "golden file " << path << " differs; DRAVLEN_REBASE=1 rewrites it";
}

}  // namespace fixtures
