// Cross-references, their orders, and the analysis queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "support/support.h"

namespace {

using dravhost::XrefKind;
using support::Hex;
using support::TestDatabase;

constexpr ea_t kBase = 0x401000;

std::vector<ea_t> CrefsFrom(ea_t from) {
  std::vector<ea_t> out;
  for (ea_t to = get_first_cref_from(from); to != BADADDR; to = get_next_cref_from(from, to)) {
    out.push_back(to);
  }
  return out;
}

std::vector<ea_t> CrefsTo(ea_t to) {
  std::vector<ea_t> out;
  for (ea_t from = get_first_cref_to(to); from != BADADDR; from = get_next_cref_to(to, from)) {
    out.push_back(from);
  }
  return out;
}

flags_t Class(ea_t ea) {
  return get_flags_ex(ea, 0) & MS_CLS;
}

// 401000 jz 401005     refs: flow 401002, jump 401005
// 401002 inc eax
// 401003 nop
// 401004 nop           flow into 401005
// 401005 jnz 401000    refs: flow 401007, jump back to 401000
// 401007 jmp 401005
// 401009 retn          never reached
const char* const kLoop = "74 03 40 90 90 75 F9 EB FC C3";

TEST(XrefsTest, OrdersFromAndTo) {
  TestDatabase db(kBase, Hex(kLoop));
  db.MakeCode(kBase);
  using V = std::vector<ea_t>;
  // From: the flow first, then jumps and calls by address.
  EXPECT_EQ(CrefsFrom(kBase), (V{kBase + 2, kBase + 5}));
  EXPECT_EQ(CrefsFrom(kBase + 5), (V{kBase + 7, kBase}));
  EXPECT_EQ(CrefsFrom(kBase + 7), (V{kBase + 5}));
  EXPECT_EQ(get_first_fcref_from(kBase + 5), kBase);
  EXPECT_EQ(get_first_fcref_from(kBase + 2), BADADDR);
  // To: the flow from the item that ends there first, then by address.
  EXPECT_EQ(CrefsTo(kBase + 5), (V{kBase + 4, kBase, kBase + 7}));
  EXPECT_EQ(CrefsTo(kBase), (V{kBase + 5}));
  EXPECT_EQ(get_item_end(CrefsTo(kBase + 5)[0]), kBase + 5);
  // A current address that is not in the list ends the walk.
  EXPECT_EQ(get_next_cref_from(kBase, kBase + 3), BADADDR);
  EXPECT_EQ(get_next_cref_to(kBase + 5, kBase + 1), BADADDR);
  EXPECT_EQ(Class(kBase + 9), FF_UNK);  // nothing falls through a jmp

  // The database view gives the same orders with kinds.
  auto to = dravhost::XrefsTo(kBase + 5);
  ASSERT_EQ(to.size(), 3u);
  EXPECT_EQ(to[0].kind, XrefKind::Flow);
  EXPECT_EQ(to[1].kind, XrefKind::JumpCond);
  EXPECT_EQ(to[2].kind, XrefKind::JumpNear);
  auto from = dravhost::XrefsFrom(kBase + 5);
  ASSERT_EQ(from.size(), 2u);
  EXPECT_EQ(from[0].to, kBase + 7);
  EXPECT_EQ(from[0].kind, XrefKind::Flow);
}

// What each kind of instruction refers to, made at 401000 in a 0x40-byte
// segment: the ordinary flow and the first jump or call target.
TEST(XrefsTest, ReferencesByInstructionKind) {
  struct {
    const char* bytes;
    ea_t first;    // get_first_cref_from
    ea_t fcref;    // get_first_fcref_from
    size_t count;  // code references in all
  } cases[] = {
      {"C3", BADADDR, BADADDR, 0},                        // retn
      {"C2 04 00", BADADDR, BADADDR, 0},                  // retn 4
      {"CF", BADADDR, BADADDR, 0},                        // iret
      {"F4", BADADDR, BADADDR, 0},                        // hlt stops
      {"0F 0B", BADADDR, BADADDR, 0},                     // ud2 faults
      {"CC", kBase + 1, BADADDR, 1},                      // int3 returns
      {"FF E0", BADADDR, BADADDR, 0},                     // jmp eax: no target known
      {"FF D0", kBase + 2, BADADDR, 1},                   // call eax: flow only
      {"EB 10", kBase + 0x12, kBase + 0x12, 1},           // jmp
      {"E8 10 00 00 00", kBase + 5, kBase + 0x15, 2},     // call
      {"74 00", kBase + 2, kBase + 2, 1},                 // jz to its own next: one reference
      {"E8 00 00 00 00", kBase + 5, kBase + 5, 1},        // call to its own next: one reference
      {"E3 10", kBase + 2, kBase + 0x12, 2},              // jecxz
      {"E2 FE", kBase + 2, kBase, 2},                     // loop to itself
      {"0F 84 10 00 00 00", kBase + 6, kBase + 0x16, 2},  // jz near
      {"E9 00 00 00 10", BADADDR, BADADDR, 0},            // jmp out of the database
      {"EB 3E", BADADDR, BADADDR, 0},                     // jmp past the segment's end
  };
  for (const auto& c : cases) {
    auto bytes = Hex(c.bytes);
    bytes.resize(0x40, 0x90);
    TestDatabase db(kBase, bytes);
    ASSERT_GT(ua_code(kBase), 0) << c.bytes;
    EXPECT_EQ(get_first_cref_from(kBase), c.first) << c.bytes;
    EXPECT_EQ(get_first_fcref_from(kBase), c.fcref) << c.bytes;
    EXPECT_EQ(CrefsFrom(kBase).size(), c.count) << c.bytes;
  }
}

TEST(XrefsTest, NoFlowPastTheSegmentEnd) {
  TestDatabase db(kBase, Hex("90"));
  ua_code(kBase);
  EXPECT_EQ(get_first_cref_from(kBase), BADADDR);
}

TEST(XrefsTest, DataReferencesFromMemoryOperandsAndImmediates) {
  // 401000 mov eax, [401020]   401005 push 401021     40100A mov eax, [ebp+8]
  // 40100D mov eax, 900000 (outside)   401012 mov [ecx*4+401020], eax
  // 401019 mov eax, fs:[401020]
  TestDatabase db(kBase, Hex("A1 20 10 40 00 68 21 10 40 00 8B 45 08 B8 00 00 90 00"
                             "89 04 8D 20 10 40 00 64 A1 20 10 40 00 C3 90 90"));
  ASSERT_TRUE(dravhost::AddSegment(0x8, 4, "low", {}));
  db.MakeCode(kBase);
  EXPECT_EQ(get_first_dref_to(kBase + 0x20), kBase);
  EXPECT_EQ(get_first_dref_to(kBase + 0x21), kBase + 5);
  EXPECT_EQ(get_first_dref_to(0x8), BADADDR);  // [ebp+8] is no address
  auto to = dravhost::XrefsTo(kBase + 0x20);
  ASSERT_EQ(to.size(), 2u);  // the fs: operand is no address of the database
  EXPECT_EQ(to[0].from, kBase);
  EXPECT_EQ(to[1].from, kBase + 0x12);
  EXPECT_EQ(to[1].kind, XrefKind::DataRead);
  EXPECT_EQ(get_first_cref_to(kBase + 0x20), BADADDR);  // data is not code
  do_unknown(kBase, 0);
  EXPECT_EQ(get_first_dref_to(kBase + 0x20), kBase + 0x12);
}

TEST(XrefsTest, RestoredReferencesKeepTheirOrder) {
  TestDatabase db(kBase, Hex("90 90 90 90"));
  dravhost::AddXref({kBase + 3, kBase + 1, XrefKind::JumpNear});
  dravhost::AddXref({kBase, kBase + 1, XrefKind::Flow});
  dravhost::AddXref({kBase + 2, kBase + 1, XrefKind::DataRead});
  EXPECT_EQ(CrefsTo(kBase + 1), (std::vector<ea_t>{kBase, kBase + 3}));
  EXPECT_EQ(get_first_dref_to(kBase + 1), kBase + 2);
  auto all = dravhost::AllXrefs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].from, kBase);
  EXPECT_EQ(all[2].from, kBase + 3);
  dravhost::ClearXrefs();
  EXPECT_TRUE(dravhost::AllXrefs().empty());
  EXPECT_EQ(get_first_cref_to(kBase + 1), BADADDR);
}

// Many references to one address and from one instruction, made and undone
// in a scrambled order: the orders stay those of the addresses.
TEST(XrefsTest, ManyReferencesKeepTheirOrderWhateverOrderTheyCameIn) {
  constexpr ea_t kCalls = 100;             // call kTarget at kBase + 5 * i
  constexpr ea_t kTarget = kBase + 0x800;  // retn
  std::vector<uint8_t> bytes(0x801, 0x90);
  for (ea_t i = 0; i < kCalls; ++i) {
    const ea_t ea = kBase + 5 * i;
    const uint32_t rel = kTarget - (ea + 5);
    bytes[5 * i] = 0xE8;
    for (int b = 0; b < 4; ++b) bytes[5 * i + 1 + b] = static_cast<uint8_t>(rel >> (8 * b));
  }
  bytes[0x800] = 0xC3;
  TestDatabase db(kBase, bytes);
  auto scrambled = [&](ea_t i) { return kBase + 5 * ((i * 37) % kCalls); };
  for (ea_t i = 0; i < kCalls; ++i) ASSERT_EQ(ua_code(scrambled(i)), 5);
  std::vector<ea_t> callers;
  for (ea_t i = 0; i < kCalls; ++i) callers.push_back(kBase + 5 * i);
  EXPECT_EQ(CrefsTo(kTarget), callers);
  EXPECT_EQ(CrefsFrom(kBase + 5), (std::vector<ea_t>{kBase + 10, kTarget}));
  EXPECT_EQ(CrefsTo(kBase + 10), (std::vector<ea_t>{kBase + 5}));

  // Undo every third call, in the scrambled order, then make them again.
  std::vector<ea_t> kept;
  for (ea_t i = 0; i < kCalls; ++i) {
    if (i % 3 != 0) kept.push_back(kBase + 5 * i);
  }
  for (ea_t i = 0; i < kCalls; ++i) {
    if (((i * 37) % kCalls) % 3 == 0) {
      ASSERT_TRUE(do_unknown(scrambled(i), 0));
    }
  }
  EXPECT_EQ(CrefsTo(kTarget), kept);
  EXPECT_EQ(get_first_cref_from(kBase), BADADDR);
  EXPECT_EQ(CrefsTo(kBase + 5), std::vector<ea_t>{});  // its flow came from the undone call
  EXPECT_EQ(dravhost::AllXrefs().size(), 2 * kept.size());
  for (ea_t i = 0; i < kCalls; i += 3) ASSERT_EQ(ua_code(kBase + 5 * i), 5);
  EXPECT_EQ(CrefsTo(kTarget), callers);

  // One jump with many targets (a switch), added in a scrambled order.
  dravhost::ClearXrefs();
  std::vector<ea_t> targets;
  for (ea_t i = 0; i < kCalls; ++i) {
    dravhost::AddXref({kTarget, scrambled(i), XrefKind::JumpNear});
    targets.push_back(kBase + 5 * i);
  }
  EXPECT_EQ(CrefsFrom(kTarget), targets);
  EXPECT_EQ(get_first_fcref_from(kTarget), kBase);
}

// References put back at once (a saved database loaded) answer every query
// as those that were made one at a time, whatever order they come in, and
// keep working as the analysis changes them; the stamp tells each change.
TEST(XrefsTest, ReferencesRestoredAtOnceAnswerAsBefore) {
  constexpr ea_t kCalls = 40;              // call kTarget at kBase + 5 * i
  constexpr ea_t kTarget = kBase + 0x800;  // retn
  std::vector<uint8_t> bytes(0x801, 0x90);
  for (ea_t i = 0; i < kCalls; ++i) {
    const uint32_t rel = kTarget - (kBase + 5 * i + 5);
    bytes[5 * i] = 0xE8;
    for (int b = 0; b < 4; ++b) bytes[5 * i + 1 + b] = static_cast<uint8_t>(rel >> (8 * b));
  }
  bytes[0x800] = 0xC3;
  TestDatabase db(kBase, bytes);
  for (ea_t i = 0; i < kCalls; ++i) ASSERT_EQ(ua_code(kBase + 5 * i), 5);
  dravhost::AddXref({kBase + 5, kTarget, XrefKind::DataRead});
  dravhost::AddXref({kBase + 10, kTarget, XrefKind::DataRead});
  const auto answers = [&] {
    std::vector<std::vector<ea_t>> out;
    for (ea_t ea = kBase; ea <= kTarget; ++ea) {
      out.push_back(CrefsFrom(ea));
      out.push_back(CrefsTo(ea));
      out.push_back({get_first_dref_to(ea)});
      for (const auto& list : {dravhost::XrefsFrom(ea), dravhost::XrefsTo(ea)}) {
        out.emplace_back();
        for (const dravhost::Xref& x : list) {
          out.back().insert(out.back().end(), {x.from, x.to, static_cast<ea_t>(x.kind)});
        }
      }
    }
    return out;
  };
  const auto before = answers();
  std::vector<dravhost::Xref> all = dravhost::AllXrefs();
  ASSERT_EQ(all.size(), 2 * kCalls + 2);
  std::reverse(all.begin(), all.end());
  // The same pair twice: the call outranks the flow, as with AddXref.
  all.push_back({kBase + 5, kBase + 10, XrefKind::Flow});
  const uint64_t stamp = dravhost::XrefsStamp();
  dravhost::RestoreXrefs(all);
  EXPECT_NE(dravhost::XrefsStamp(), stamp);
  EXPECT_EQ(answers(), before);
  EXPECT_EQ(dravhost::AllXrefs().size(), 2 * kCalls + 2);

  const uint64_t restored = dravhost::XrefsStamp();
  EXPECT_EQ(CrefsTo(kTarget).size(), kCalls);  // reading changes nothing
  EXPECT_EQ(dravhost::XrefsStamp(), restored);
  for (ea_t i = 0; i < kCalls; i += 3) ASSERT_TRUE(do_unknown(kBase + 5 * i, 0));
  EXPECT_NE(dravhost::XrefsStamp(), restored);
  EXPECT_EQ(CrefsTo(kTarget).size(), kCalls - (kCalls + 2) / 3);
  for (ea_t i = 0; i < kCalls; i += 3) ASSERT_EQ(ua_code(kBase + 5 * i), 5);
  EXPECT_EQ(answers(), before);
}

// A restore left pending until used: nothing is read while nothing asks,
// the first question (or change) builds the references once, and the stamp
// a save compares stays until they really change. Dropping the references
// or the database drops the restore unread.
TEST(XrefsTest, APendingRestoreIsReadOnceWhenFirstUsed) {
  TestDatabase db(kBase, std::vector<uint8_t>(0x100, 0x90));
  const std::vector<dravhost::Xref> saved = {{kBase, kBase + 0x40, XrefKind::Call},
                                             {kBase, kBase + 1, XrefKind::Flow},
                                             {kBase + 0x10, kBase + 0x40, XrefKind::DataRead}};
  int loads = 0;
  const auto pending = [&] {
    dravhost::RestoreXrefsWhenUsed([&] {
      ++loads;
      return saved;
    });
  };
  const std::vector<std::function<void()>> uses = {
      [] {
        EXPECT_EQ(CrefsFrom(kBase), (std::vector<ea_t>{kBase + 1, kBase + 0x40}));
      },
      [] { EXPECT_EQ(CrefsTo(kBase + 0x40), std::vector<ea_t>{kBase}); },
      [] { EXPECT_EQ(get_first_dref_to(kBase + 0x40), kBase + 0x10); },
      [] { EXPECT_EQ(dravhost::XrefsTo(kBase + 0x40).size(), 2u); },
      [&] { EXPECT_EQ(dravhost::AllXrefs().size(), saved.size()); },
  };
  for (size_t i = 0; i < uses.size(); ++i) {
    SCOPED_TRACE(i);
    loads = 0;
    pending();
    const uint64_t stamp = dravhost::XrefsStamp();
    EXPECT_EQ(loads, 0);
    uses[i]();
    EXPECT_EQ(loads, 1);
    for (const auto& use : uses) use();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(dravhost::XrefsStamp(), stamp) << "reading changed the stamp";
  }

  // A change builds them first and is a change.
  loads = 0;
  pending();
  uint64_t stamp = dravhost::XrefsStamp();
  dravhost::AddXref({kBase + 0x20, kBase + 0x40, XrefKind::JumpNear});
  EXPECT_EQ(loads, 1);
  EXPECT_NE(dravhost::XrefsStamp(), stamp);
  EXPECT_EQ(CrefsTo(kBase + 0x40), (std::vector<ea_t>{kBase, kBase + 0x20}));

  loads = 0;
  pending();
  stamp = dravhost::XrefsStamp();
  dravhost::ClearXrefs();
  EXPECT_NE(dravhost::XrefsStamp(), stamp);
  EXPECT_TRUE(dravhost::AllXrefs().empty());
  pending();
  dravhost::NewDatabase();
  EXPECT_TRUE(dravhost::AllXrefs().empty());
  EXPECT_EQ(loads, 0);
}

// References made one at a time in a large database, first scattered, then
// close together past the point where the index keeps their blocks in a
// plain table instead of the hash table, with targets made ahead of the
// code that reaches them, then below and far away from that table again:
// every address answers as a plain list of the references says.
TEST(XrefsTest, ReferencesAnswerTheSameWhereverTheIndexKeepsThem) {
  constexpr ea_t kSize = 0x30000;
  constexpr ea_t kFar = 0x20000000;  // a second segment, far from the first
  TestDatabase db(kBase, std::vector<uint8_t>(kSize, 0x90));
  ASSERT_TRUE(dravhost::AddSegment(kFar, 0x1000, ".far", std::vector<uint8_t>(0x1000, 0x90)));
  using Ref = std::tuple<ea_t, ea_t, XrefKind>;
  std::map<ea_t, std::vector<Ref>> by_from, by_to;
  std::set<std::pair<ea_t, ea_t>> pairs;
  std::set<ea_t> asked;
  size_t made = 0;
  const auto add = [&](ea_t from, ea_t to, XrefKind kind) {
    if (!pairs.emplace(from, to).second) return;  // one reference per pair
    dravhost::AddXref({from, to, kind});
    by_from[from].emplace_back(from, to, kind);
    by_to[to].emplace_back(from, to, kind);
    ++made;
    asked.insert({from, to, from + 1, to + 16});
  };
  const auto expect_all = [&](const char* when) {
    for (ea_t ea : asked) {
      std::vector<Ref> got_from, got_to;
      for (const dravhost::Xref& x : dravhost::XrefsFrom(ea))
        got_from.emplace_back(x.from, x.to, x.kind);
      for (const dravhost::Xref& x : dravhost::XrefsTo(ea))
        got_to.emplace_back(x.from, x.to, x.kind);
      std::vector<Ref> want_from = by_from[ea], want_to = by_to[ea];
      for (auto* list : {&got_from, &got_to, &want_from, &want_to})
        std::sort(list->begin(), list->end());
      ASSERT_EQ(got_from, want_from) << when << " from " << std::hex << ea;
      ASSERT_EQ(got_to, want_to) << when << " to " << std::hex << ea;
    }
  };
  // Scattered: a block each, 1 KiB apart, and a few far away.
  for (ea_t k = 0; k < 40; ++k) add(kBase + 0x400 * k + 3, kFar + 0x40 * k, XrefKind::DataRead);
  expect_all("scattered");
  // Close together, upwards, over 3000 blocks: each instruction jumps 40
  // blocks ahead (its target's block is made before the blocks between),
  // every 500th 300 blocks ahead (beyond the reach of the plain table).
  for (ea_t k = 0; k < 3000; ++k) {
    const ea_t from = kBase + 0x8000 + 16 * k + k % 16;
    const ea_t ahead = k % 500 == 250 ? 300 : 40;
    add(from, from + 16 * ahead + 1, k % 3 == 0 ? XrefKind::JumpCond : XrefKind::JumpNear);
    add(from, from + 2, XrefKind::Flow);
  }
  expect_all("close together");
  // Below the close blocks, and far away again.
  for (ea_t k = 0; k < 200; ++k) add(kBase + 0x20 * k, kBase + 0x7000 - 0x10 * k, XrefKind::Call);
  for (ea_t k = 0; k < 40; ++k)
    add(kFar + 0x40 * k + 1, kBase + 0x8000 + 0x100 * k, XrefKind::DataRead);
  expect_all("around them");
  EXPECT_EQ(dravhost::AllXrefs().size(), made);
}

TEST(AnalysisTest, AutoWaitEnds) {
  struct {
    const char* bytes;
    size_t code_heads;
  } cases[] = {
      {"EB FE", 1},                    // self-jump
      {kLoop, 6},                      // loop
      {"E9 00 00 00 10", 1},           // out of the database
      {"40 FF FF", 1},                 // into bytes that do not decode
      {"90 90 E8 F9 FF FF FF C3", 4},  // call back to the start
  };
  for (const auto& c : cases) {
    TestDatabase db(kBase, Hex(c.bytes));
    db.MakeCode(kBase);
    size_t heads = 0;
    for (ea_t ea = kBase; ea < kBase + Hex(c.bytes).size(); ++ea) heads += Class(ea) == FF_CODE;
    EXPECT_EQ(heads, c.code_heads) << c.bytes;
  }
}

TEST(AnalysisTest, AutoWaitNeverMakesCodeOverItemsOrValuelessBytes) {
  // 401000 jz 401010      into a segment whose bytes have no value
  // 401002 jmp 401005     into the middle of the mov made first
  // 401004 mov eax, 9090FEEBh
  // 401009 retn
  // 40100A retn           reached by nothing
  TestDatabase db(kBase, Hex("74 0E EB 01 B8 EB FE 90 90 C3 C3"));
  ASSERT_TRUE(dravhost::AddSegment(kBase + 0x10, 4, "empty", {}));
  ASSERT_EQ(ua_code(kBase + 4), 5);
  db.MakeCode(kBase);
  EXPECT_EQ(Class(kBase + 2), FF_CODE);
  EXPECT_EQ(Class(kBase + 4), FF_CODE);
  EXPECT_EQ(Class(kBase + 5), FF_TAIL);  // the jump target stays inside the mov
  EXPECT_EQ(Class(kBase + 9), FF_CODE);
  EXPECT_EQ(Class(kBase + 0x10), FF_UNK);
  EXPECT_EQ(get_first_fcref_from(kBase), kBase + 0x10);  // the reference exists
  EXPECT_EQ(Class(kBase + 10), FF_UNK);
  // An address queued by the workbench is made too.
  dravhost::QueueCode(kBase + 10);
  autoWait();
  EXPECT_EQ(Class(kBase + 10), FF_CODE);
}

TEST(AnalysisTest, AutoWaitKeepsTheCallersInstruction) {
  TestDatabase db(kBase, Hex("40 40 40 C3"));
  ua_code(kBase);
  ua_ana0(kBase + 3);
  autoWait();
  EXPECT_EQ(cmd.ea, kBase + 3);
  EXPECT_EQ(cmd.size, 1);
  EXPECT_EQ(Class(kBase + 2), FF_CODE);
}

TEST(AnalysisTest, LongChainUsesNoDeepRecursion) {
  // A few hundred thousand one-byte instructions in a row: a recursive
  // descent by call frames would run out of stack long before the end.
  constexpr size_t kCount = 300000;
  std::vector<uint8_t> bytes(kCount, 0x40);
  bytes.push_back(0xC3);
  TestDatabase db(kBase, bytes);
  dravhost::AddEntryPoint(kBase);
  autoWait();
  EXPECT_EQ(Class(kBase + kCount), FF_CODE);
  EXPECT_EQ(get_first_cref_to(kBase + kCount), kBase + kCount - 1);
  EXPECT_EQ(dravhost::EntryPoints(), std::vector<ea_t>{kBase});
}

}  // namespace
