// The first-bytes prefilter: which tokens make a prefix, and a differential
// run of random rules with and without it.
#include "engine/prefilter.h"
#include "engine/run_state.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "dravhost/database.h"
#include "engine_fixture.h"
#include "output/messages.h"

namespace dravlen::enginetest {
namespace {

TEST(PrefilterPrefix, OnlySilentByteTokensCount) {
  struct Case {
    const char* text;
    std::vector<std::pair<int, int>> prefix;  // (value, mask) per position
  } cases[] = {
      {"8B45--C0", {{0x8B, 0xFF}, {0x45, 0xFF}, {0, 0}, {0xC0, 0xFF}}},
      {"8b:f8C0", {{0x88, 0xF8}, {0xC0, 0xFF}}},
      {"010203040506070809",
       {{1, 0xFF}, {2, 0xFF}, {3, 0xFF}, {4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}, {8, 0xFF}}},
      {"E8[off:4]", {{0xE8, 0xFF}}},
      {"90(3)", {{0x90, 0xFF}}},
      {"EB:zz", {}},  // the syntax error shows whatever the byte
      {"EB01:", {{0xEB, 0xFF}}},
      {"-p[a]EB", {}},
      {"-", {}},
      {"", {}},
      {"E", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t value[kPrefixBytes], mask[kPrefixBytes];
    int n = Prefilter::ReadPrefix(c.text, value, mask);
    std::vector<std::pair<int, int>> got;
    for (int k = 0; k < n; ++k) got.emplace_back(value[k], mask[k]);
    EXPECT_EQ(got, c.prefix);
  }
}

class PrefilterDifferential : public EngineTest {
 protected:
  void TearDown() override {
    CurrentRun().prefilter_enabled = true;
    Prefilter::scan_at_least = Prefilter::kScanAtLeast;
    Prefilter::compile_aside = true;
    Prefilter::whole_bytes_per_pattern = Prefilter::kWholeBytesPerPattern;
    EngineTest::TearDown();
  }

  // The range mode finds the addresses with a candidate by its own scan, or
  // with Hyperscan over ranges of any length, from their first address.
  static void UseHyperscan(bool on) {
    Prefilter::scan_at_least = on ? 0 : Prefilter::kScanAtLeast;
    Prefilter::compile_aside = !on;
  }

  // The bytes cleaned by the plain loop, then as a range scanned with
  // Hyperscan whose found lines go with the batched polls.
  std::pair<Outcome, Outcome> PlainAndScanned(const std::vector<uint8_t>& bytes) {
    CurrentRun().prefilter_enabled = false;
    Outcome plain = Run(bytes, false, -1, How::PlainRange);
    CurrentRun().prefilter_enabled = true;
    UseHyperscan(true);
    Calls().answer_batch = true;
    return {std::move(plain), Run(bytes, false, -1, How::Range)};
  }

  std::string Pick(std::mt19937& rng, const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  }

  std::string Search(std::mt19937& rng, int patterns) {
    static const std::vector<std::string> bytes = {"EB", "90", "CC",    "8B",    "00",
                                                   "74", "eb", "8B:F8", "0F:0F", "--"};
    std::string pattern =
        "p" + std::to_string(std::uniform_int_distribution<int>(0, patterns - 1)(rng));
    const std::vector<std::string> tails = {
        "",
        "[v:1]",
        "-=[v-0x90]",
        "-c[seen]",
        "-p[" + pattern + "]",
        "-a[" + pattern + "]",
        "-P",
        "-s[Current]",
        "EB:zz",
        "-j[g]",
        "-f",
        "(0x90:1)",
        "-i",
        "[::]",
        "-C[rep]",
        "-g[Begin+1]",
        "zz",
        "-m[x]",
        "-p[nope]",
        "-F[g]",
    };
    std::string text;
    int lead = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < lead; ++i) text += Pick(rng, bytes);
    int more = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < more; ++i) text += Pick(rng, rng() % 2 ? bytes : tails);
    return text;
  }

  std::string Replace(std::mt19937& rng) {
    static const std::vector<std::string> texts = {
        "",      "",      "90",    "CC--EB",  "[v:1]", "-h",   "EB90",      "-c[done]",
        "90(2)", "-H(2)", "90:FF", "-J[g]CC", "8B",    "-i90", "-h(1,0xEB)"};
    return Pick(rng, texts);
  }

  // ranged: the range mode's loop, with the polls of CleanAddressRange or
  // (plain) one poll and one CleanAddress per address.
  enum class How { Addresses, PlainRange, Range };

  Outcome Run(const std::vector<uint8_t>& bytes, bool makeCode, long cancelAfter,
              How how = How::Addresses) {
    Load(bytes);
    if (makeCode) db().MakeCode(kBase);
    ui().cancel_after_polls = cancelAfter;
    Outcome o;
    // The range also covers two addresses on each side that no segment holds.
    const ea_t start = kBase - 2, end = kBase + static_cast<ea_t>(bytes.size()) + 2;
    if (how == How::Addresses) {
      for (ea_t ea = kBase; ea < kBase + bytes.size(); ++ea) o.results.push_back(CleanAddress(ea));
    } else if (how == How::PlainRange) {
      for (ea_t ea = start; ea < end; ++ea) {
        if (IsCancelled()) {
          HideWaitBox();
          break;
        }
        CleanAddress(ea);
      }
    } else {
      CleanAddressRange(start, end);
    }
    EXPECT_EQ(TrialDepth, 0);
    TakeBytes(kBase, bytes.size(), &o);
    TakeNotes(&o);
    return o;
  }
};

TEST_F(PrefilterDifferential, RandomRulesGiveTheSameResults) {
  std::mt19937 rng(20261214);
  static const uint8_t alphabet[] = {0xEB, 0x90, 0xCC, 0x8B, 0x00, 0x74, 0x89, 0x0F, 0xC3, 0x01};
  int batched = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    ResetModule(static_cast<uint16_t>(rng() % 4));  // ReanalyseCode and SkipNonCode
    const int patterns = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < patterns; ++i)
      AddPattern("p" + std::to_string(i), Search(rng, patterns), Replace(rng), rng() % 4 == 0);
    AddGroup("g", {"EB--", "90"}, rng() % 2 == 0);
    std::vector<uint8_t> bytes(24);
    for (auto& b : bytes) b = alphabet[rng() % sizeof alphabet];
    const bool makeCode = rng() % 2 == 0;
    const long cancelAfter = rng() % 3 == 0 ? std::uniform_int_distribution<long>(0, 400)(rng) : -1;

    CurrentRun().prefilter_enabled = false;
    Outcome plain = Run(bytes, makeCode, cancelAfter);
    CurrentRun().prefilter_enabled = true;
    Calls().answer_batch = false;
    Outcome single = Run(bytes, makeCode, cancelAfter);
    Calls().answer_batch = true;
    Calls().batches = 0;
    Outcome batch = Run(bytes, makeCode, cancelAfter);
    batched += Calls().batches > 0;

    std::ostringstream rules;
    PatternTable.ForEach([&](const std::string& n, std::unique_ptr<CPattern>& p) {
      rules << n << ": " << p->GetSearch() << " => " << p->GetReplace() << "\n";
    });
    EXPECT_TRUE(single == plain) << rules.str() << plain.Describe() << "\n" << single.Describe();
    EXPECT_TRUE(batch == plain) << rules.str() << plain.Describe() << "\n" << batch.Describe();
  }
  EXPECT_GT(batched, 150);  // the batched path really ran
}

// The range mode with polls owed across addresses against the plain loop,
// with Cancel at every poll of the plain run in turn (and never): the same
// bytes, comments, hidden bits and user-interface events, Cancel polls and
// wait-box hides included. Replace texts write between the trials. The host
// answers the polls in batches and with found lines, in batches only, or
// one by one.
TEST_F(PrefilterDifferential, RangesGiveTheSameResultsForEveryCancel) {
  std::mt19937 rng(1214);
  static const uint8_t alphabet[] = {0xEB, 0x90, 0xCC, 0x8B, 0x00, 0x74, 0x89, 0x0F, 0xC3, 0x01};
  long requests = 0, addresses = 0, lineRequests = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    ResetModule(static_cast<uint16_t>(rng() % 4));  // ReanalyseCode and SkipNonCode
    const int patterns = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int i = 0; i < patterns; ++i)
      AddPattern("p" + std::to_string(i), Search(rng, patterns), Replace(rng), rng() % 4 == 0);
    AddGroup("g", {"EB--", "90"}, rng() % 2 == 0);
    std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(1, 12)(rng));
    for (auto& b : bytes) b = alphabet[rng() % sizeof alphabet];
    const bool makeCode = rng() % 2 == 0;
    std::ostringstream rules;
    PatternTable.ForEach([&](const std::string& n, std::unique_ptr<CPattern>& p) {
      rules << n << ": " << p->GetSearch() << " => " << p->GetReplace() << "\n";
    });

    CurrentRun().prefilter_enabled = false;
    const Outcome never = Run(bytes, makeCode, -1, How::PlainRange);
    const long polls = ui().polls;
    for (long cancelAfter = -1; cancelAfter <= polls; ++cancelAfter) {
      SCOPED_TRACE(cancelAfter);
      CurrentRun().prefilter_enabled = false;
      Outcome plain = cancelAfter < 0 ? never : Run(bytes, makeCode, cancelAfter, How::PlainRange);
      CurrentRun().prefilter_enabled = true;
      for (bool hyperscan : {false, true}) {
        UseHyperscan(hyperscan);
        for (const char* host : {"batched with lines", "batched", "single"}) {
          const bool answer = host[0] == 'b';
          Calls().answer_batch = answer;
          Calls().answer_lines = host == std::string("batched with lines");
          Calls().batches = 0;
          Calls().line_batches = 0;
          Outcome range = Run(bytes, makeCode, cancelAfter, How::Range);
          if (answer && cancelAfter < 0 && !hyperscan) {
            requests += Calls().batches;
            addresses += static_cast<long>(bytes.size()) + 4;
          }
          if (Calls().answer_lines) lineRequests += Calls().line_batches;
          ASSERT_TRUE(range == plain)
              << rules.str() << host << (hyperscan ? ", Hyperscan" : "") << "\n"
              << plain.Describe() << "\n"
              << range.Describe();
        }
      }
    }
  }
  // Polls of many addresses went in one request.
  EXPECT_LT(requests, addresses / 2) << requests << " requests for " << addresses << " addresses";
  // Found lines went with the polls before them.
  EXPECT_GT(lineRequests, 0);
}

// Ranges longer than Hyperscan's blocks, whose trials write ahead of the
// walk (creating and removing candidates that a block had already marked or
// passed over): the same as the plain loop, and as the own scan.
TEST_F(PrefilterDifferential, LongRangesScannedInBlocksGiveTheSameResults) {
  std::mt19937 rng(20261215);
  static const uint8_t alphabet[] = {0xEB, 0x90, 0xCC, 0x8B, 0x00, 0x74, 0x89, 0x0F, 0xC3, 0x01};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ResetModule(static_cast<uint16_t>(rng() % 2));  // ReanalyseCode
    const int patterns = std::uniform_int_distribution<int>(3, 12)(rng);
    for (int i = 0; i < patterns; ++i) {
      // Mostly prefixes with a literal of three bytes or more, some without.
      std::string search = Search(rng, patterns);
      if (rng() % 3 != 0) search = "8B0F74" + search;
      AddPattern("p" + std::to_string(i), search, Replace(rng), rng() % 4 == 0);
    }
    // Writes four bytes ahead of its match, so that a later address gains
    // or loses a candidate after its block was scanned.
    AddPattern("ahead", "EB0174", "EB01748B0F74EB");
    // With many patterns, prefixes are looked for by their literals.
    if (round % 2 == 1)
      for (int i = 0; i < 20; ++i)
        AddPattern("many" + std::to_string(i), "C3C3C3" + Search(rng, 1));
    std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(3000, 6000)(rng));
    for (auto& b : bytes) b = alphabet[rng() % sizeof alphabet];
    const bool makeCode = rng() % 2 == 0;

    CurrentRun().prefilter_enabled = false;
    const Outcome plain = Run(bytes, makeCode, -1, How::PlainRange);
    CurrentRun().prefilter_enabled = true;
    for (bool hyperscan : {false, true}) {
      UseHyperscan(hyperscan);
      Calls().answer_batch = true;
      const Outcome range = Run(bytes, makeCode, -1, How::Range);
      ASSERT_TRUE(range == plain) << (hyperscan ? "Hyperscan" : "own scan");
    }
    // Hyperscan compiling on its worker while the own scan goes on, taken
    // over at whatever address of these ranges it is ready, or never: the
    // same again. With many patterns, literals first and then the whole
    // prefixes. The run's state is fresh, and its end joins a worker that
    // may still be compiling.
    Prefilter::scan_at_least = 0;
    Prefilter::compile_aside = true;
    Prefilter::whole_bytes_per_pattern = 1;
    RunScope run;
    for (int again = 0; again < 3; ++again) {
      const Outcome range = Run(bytes, makeCode, -1, How::Range);
      ASSERT_TRUE(range == plain) << "compiled aside, range " << again;
    }
  }
}

// Prefixes of many lengths that all match in long runs of one byte: the scan
// reports them by where they end, far from address order, so the candidates
// kept must be put in order (past the budget of the nearly-sorted pass, by a
// full sort). Found lines name every pattern at every address, in table order.
TEST_F(PrefilterDifferential, PrefixesOfManyLengthsOverRunsOfOneByte) {
  std::mt19937 rng(1215);
  for (int dense : {1, 12}) {
    SCOPED_TRACE(dense);
    ResetModule(0);
    for (int i = 0; i < 14; ++i) {
      // Lengths drawn at random, so that table order is not length order.
      const int length = 1 + static_cast<int>(rng() % 10);
      std::string search;
      for (int k = 0; k < length; ++k) search += k == 2 && i % 3 == 0 ? "--" : "90";
      AddPattern("p" + std::to_string(i), i % 5 == 4 ? "CC" + search : search, "");
    }
    std::vector<uint8_t> bytes(4000);
    for (auto& b : bytes) b = rng() % 16 < static_cast<unsigned>(dense + 2) ? 0x90 : 0xCC;
    const auto [plain, range] = PlainAndScanned(bytes);
    ASSERT_TRUE(range == plain) << range.Describe();
  }
}

// With many patterns over a short range, Hyperscan looks for a literal: here
// the first seven bytes, while the eight-byte prefix check reaches only the
// "--". Where the bytes after it differ, the trial must still compare them
// and fail; where they match, it writes.
TEST_F(PrefilterDifferential, LeadingBytesPastALiteralAreStillCompared) {
  const std::vector<uint8_t> hit = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                    0x77, 0x00, 0x99, 0xAA, 0xBB, 0xCC};
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 8; ++i) {
    bytes.insert(bytes.end(), hit.begin(), hit.end());
    bytes.back() = i % 2 == 0 ? 0xCC : 0xCD;  // every other copy fails on its last byte
  }
  ResetModule(0);
  for (int i = 0; i < 20; ++i) AddPattern("filler" + std::to_string(i), "C3C3C3C3");
  AddPattern("long", "11223344556677--99AABBCC", "90");
  const auto [plain, range] = PlainAndScanned(bytes);
  EXPECT_TRUE(range == plain) << plain.Describe() << "\n" << range.Describe();
  EXPECT_EQ(std::count(range.bytes.begin(), range.bytes.end(), 0x90), 4);
}

// A trial that only compares bytes is decided before its polls, past the
// filter's prefix too: where the twelfth byte differs it fails and only
// polls, where it matches its found line comes after the same polls as in
// the plain loop, for a Cancel at any of them.
TEST_F(PrefilterDifferential, PureTrialsCompareEveryByteBeforeTheirPolls) {
  const std::vector<uint8_t> hit = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                    0x77, 0x00, 0x99, 0xAA, 0xBB, 0xCC};
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 4; ++i) {
    bytes.insert(bytes.end(), hit.begin(), hit.end());
    bytes.back() = i % 2 == 0 ? 0xCC : 0xCD;
  }
  ResetModule(0);
  AddPattern("short", "1122");
  AddPattern("long", "11223344556677--99AAB0:F0CC");
  AddPattern("masked", "1122334455667700:0F99AA--CC:FE");
  CurrentRun().prefilter_enabled = false;
  const Outcome never = Run(bytes, false, -1, How::PlainRange);
  EXPECT_EQ(std::count(never.events.begin(), never.events.end(), "0:Pattern long found at 1000\n"),
            1);
  const long polls = ui().polls;
  for (long cancelAfter = -1; cancelAfter <= polls; cancelAfter += cancelAfter < 40 ? 1 : 37) {
    SCOPED_TRACE(cancelAfter);
    CurrentRun().prefilter_enabled = false;
    const Outcome plain = cancelAfter < 0 ? never : Run(bytes, false, cancelAfter, How::PlainRange);
    CurrentRun().prefilter_enabled = true;
    for (bool hyperscan : {false, true}) {
      UseHyperscan(hyperscan);
      Calls().answer_batch = true;
      const Outcome range = Run(bytes, false, cancelAfter, How::Range);
      ASSERT_TRUE(range == plain) << (hyperscan ? "Hyperscan" : "own scan") << "\n"
                                  << plain.Describe() << "\n"
                                  << range.Describe();
    }
  }
}

TEST_F(PrefilterDifferential, ARangeWithoutTrialsPollsInOneRequest) {
  Load("90 90 90 90 90 90 90 90");
  for (int i = 0; i < 5; ++i) AddPattern("p" + std::to_string(i), "EB0102");
  Calls().answer_batch = true;
  CleanAddressRange(kBase, kBase + 8);
  EXPECT_EQ(Calls().batches, 1);
  EXPECT_EQ(ui().polls, 8 * (2 + 2 * 5));
  EXPECT_EQ(Calls().get_byte, 0);  // no trial ran
}

// With DebugMode every pattern has its line, so nothing is skipped; and a
// trial that fails on its first byte is not run at all.
TEST_F(PrefilterDifferential, SkippedTrialsReadOnlyTheirPrefixBytes) {
  Load("90 90 90 90");
  for (int i = 0; i < 50; ++i) AddPattern("p" + std::to_string(i), "EB0102");
  Calls().answer_batch = true;
  Calls().get_byte = 0;
  Calls().get_many_bytes = 0;
  Calls().batches = 0;
  EXPECT_FALSE(CleanAddress(kBase));
  // One read ahead, and no trial reads a byte of its own.
  EXPECT_EQ(Calls().get_many_bytes, 1);
  EXPECT_EQ(Calls().get_byte, 0);
  EXPECT_EQ(Calls().batches, 1);
  EXPECT_EQ(ui().polls, 1 + 2 * 50);

  Switches = DebugMode;
  ui().events.clear();
  EXPECT_FALSE(CleanAddress(kBase));
  const std::string lines = Output();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 50);
}

}  // namespace
}  // namespace dravlen::enginetest
