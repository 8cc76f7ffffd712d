/*
 * Builds 32-bit ELF test programs by writing the source to a temporary file, then assembling with
 * nasm and linking with ld through the shell; each step's stderr goes to a log that is shown when
 * that step fails.
 */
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
  // BITS 32 goes first so that the source assembles as 32-bit code, which fits the elf32 object
  // and the elf_i386 link.
  support::WriteFile(src, "BITS 32\n" + source + "\n");
  std::string nasm =
      std::string(DRAVLEN_NASM) + " -f elf32 -o '" + obj + "' '" + src + "' 2>'" + log + "'";
  // A failed ASSERT returns only from this helper, so a caller whose build failed goes on running.
  ASSERT_EQ(std::system(nasm.c_str()), 0) << support::ReadFile(log);
  std::string ld =
      std::string(EXPORT_TEST_LD) + " -m elf_i386 -o '" + path + "' '" + obj + "' 2>'" + log + "'";
  ASSERT_EQ(std::system(ld.c_str()), 0) << support::ReadFile(log);
}

}  // namespace fixtures
