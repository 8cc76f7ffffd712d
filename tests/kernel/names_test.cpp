// Names of addresses: one per address, each used once, found both ways.
#include "dravhost/names.h"

#include <gtest/gtest.h>

#include <string>

#include "dravhost/database.h"
#include "support/support.h"

namespace {

using support::Hex;
using support::TestDatabase;

constexpr ea_t kBase = 0x401000;

std::string TrueName(ea_t ea) {
  char buf[64];
  return get_true_name(BADADDR, ea, buf, sizeof buf) ? buf : "(none)";
}

std::string Name(ea_t ea) {
  char buf[64];
  return get_name(BADADDR, ea, buf, sizeof buf) ? buf : "(none)";
}

TEST(Names, SetFindRenameAndRemove) {
  TestDatabase db(kBase, Hex("90 90 90 90 90 90 90 90"));
  EXPECT_TRUE(set_name(kBase, "main", 0));
  EXPECT_EQ(TrueName(kBase), "main");
  EXPECT_EQ(get_name_ea(BADADDR, "main"), kBase);

  // A name lives at one address: taken elsewhere, it fails, or with
  // SN_FORCE gets the first free suffix.
  EXPECT_FALSE(set_name(kBase + 1, "main", 0));
  EXPECT_EQ(TrueName(kBase + 1), "(none)");
  EXPECT_TRUE(set_name(kBase + 1, "main", SN_FORCE));
  EXPECT_TRUE(set_name(kBase + 2, "main", SN_FORCE));
  EXPECT_EQ(TrueName(kBase + 1), "main_1");
  EXPECT_EQ(TrueName(kBase + 2), "main_2");
  EXPECT_TRUE(set_name(kBase, "main", 0));  // its own name again

  // Renaming frees the old name; an empty name removes it.
  EXPECT_TRUE(set_name(kBase, "entry", 0));
  EXPECT_EQ(get_name_ea(BADADDR, "main"), BADADDR);
  EXPECT_TRUE(set_name(kBase + 3, "main", 0));
  EXPECT_TRUE(set_name(kBase + 3, "", 0));
  EXPECT_EQ(get_name_ea(BADADDR, "main"), BADADDR);
  EXPECT_EQ(TrueName(kBase + 3), "(none)");

  // Outside every segment nothing can be named.
  EXPECT_FALSE(set_name(0x10, "nowhere", 0));
  EXPECT_EQ(get_name_ea(BADADDR, "nowhere"), BADADDR);
  EXPECT_EQ(get_name_ea(BADADDR, nullptr), BADADDR);

  // A name is cut to the buffer, still terminated.
  char small[4];
  ASSERT_NE(get_true_name(BADADDR, kBase, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "ent");
}

// Addresses that code reaches have the names listings give them, and those
// names find the address again.
TEST(Names, DummyNamesOfCallAndJumpTargets) {
  // call 401007 / jmp 401008 / nop / ret / ret
  TestDatabase db(kBase, Hex("E8 02 00 00 00 EB 01 C3 C3 90"));
  db.MakeCode(kBase);
  EXPECT_EQ(Name(kBase + 7), "sub_401007");
  EXPECT_EQ(Name(kBase + 8), "loc_401008");
  EXPECT_EQ(Name(kBase + 5), "(none)");
  EXPECT_EQ(TrueName(kBase + 7), "(none)");
  EXPECT_EQ(get_name_ea(BADADDR, "sub_401007"), kBase + 7);
  EXPECT_EQ(get_name_ea(BADADDR, "loc_401008"), kBase + 8);
  EXPECT_EQ(get_name_ea(BADADDR, "loc_501008"), BADADDR);  // outside the database
  EXPECT_EQ(get_name_ea(BADADDR, "loc_401008x"), BADADDR);
  EXPECT_EQ(get_name_ea(BADADDR, "loc_"), BADADDR);
  // A real name wins over the dummy one.
  ASSERT_TRUE(set_name(kBase + 7, "helper", 0));
  EXPECT_EQ(Name(kBase + 7), "helper");
}

}  // namespace
