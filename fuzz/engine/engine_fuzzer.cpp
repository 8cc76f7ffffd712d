// Fuzzes the cleaning driver with random rules over random bytes: no input may
// crash or hang the engine, every address leaves TrialDepth at 0, and the
// first-bytes prefilter changes nothing: each input runs once with it and
// once without, from the same database, and the bytes, comments, hidden bits
// and user-interface events (messages, warnings, Cancel polls) must agree.
//
// Input, through FuzzedDataProvider: the switches (ReanalyseCode, SkipNonCode,
// DebugMode; never WriteLog, so nothing is written to the disk), the number of
// Cancel polls after which the recording UI reports Cancel (so that "-a" over
// a pattern that matches without moving ends), up to four patterns named a to
// d with their search and replace texts and default flags, up to two groups g
// and h, whether to make code first, and the bytes at 0x1000. Every address
// of the bytes is then cleaned, address by address or (the top bit of the
// switches' byte chooses) as the range mode does, once with and once without
// the prefilter (and, in the range mode, the polls it batches across
// addresses). One way per input keeps each input cheap; the corpus holds
// both. With bit 0x40 of that byte as well, the range mode finds its
// candidates with Hyperscan, as over a long range: then a trial the filter
// saw match may send its found line with the polls before it. A crash input
// given as an argument replays it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "dravhost/ui.h"
#include "engine/cleaner.h"
#include "engine/prefilter.h"
#include "engine/run_state.h"
#include "output/messages.h"
#include "output/options.h"
#include "rules/rule_base.h"
#include "support/recording_ui.h"

using dravlen::CleanAddress;
using dravlen::CleanAddressRange;
using dravlen::CPattern;
using dravlen::CurrentRun;
using dravlen::DebugMode;
using dravlen::DefaultPatterns;
using dravlen::DefaultSearches;
using dravlen::FreeRules;
using dravlen::Group;
using dravlen::GroupTable;
using dravlen::HideWaitBox;
using dravlen::IsCancelled;
using dravlen::PatternTable;
using dravlen::ReanalyseCode;
using dravlen::SkipNonCode;
using dravlen::Switches;
using dravlen::TrialDepth;

namespace {

constexpr ea_t kBase = 0x1000;
// The bytes cleaned and the Cancel polls allowed: enough for every pattern
// to match a few times over and around what earlier ones wrote, and for
// Cancel to come at any address of the range, small enough that an input
// costs about a millisecond. The polls bound the inputs that loop (an "-a"
// that matches without moving): at 500 they were the slowest tenth and held
// the target under 500 inputs a second.
constexpr size_t kMaxBytes = 32;
constexpr long kMaxPolls = 100;

std::string Text(FuzzedDataProvider& fdp, size_t max) {
  std::string s = fdp.ConsumeRandomLengthString(max);
  // The loader hands over texts without NULs and white space; a NUL would only
  // end the text early, so keep them to exercise that too.
  return s;
}

// What one pass leaves: kept as values and compared field by field, so that a
// pass that writes many messages costs no big concatenated text; rendered as
// text only to report a difference.
struct Outcome {
  std::string results;                      // per address, T or F (address by address only)
  std::vector<uint64_t> cells;              // per byte: value, class and attribute bits
  std::map<ea_t, std::string> comments[2];  // regular, repeatable
  std::vector<support::RecordingUi::Event> events;

  bool operator==(const Outcome& other) const {
    if (results != other.results || cells != other.cells || comments[0] != other.comments[0] ||
        comments[1] != other.comments[1] || events.size() != other.events.size())
      return false;
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].kind != other.events[i].kind || events[i].text != other.events[i].text)
        return false;
    return true;
  }

  std::string Render() const {
    std::string o = results + "\n";
    for (uint64_t cell : cells) o += std::to_string(cell) + " ";
    o += "\n";
    for (const auto& map : comments)
      for (const auto& [ea, text] : map) o += std::to_string(ea) + "=" + text + "\n";
    for (const auto& e : events)
      o += std::to_string(static_cast<int>(e.kind)) + ":" + e.text + "\n";
    return o;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const uint8_t head = fdp.ConsumeIntegral<uint8_t>();
  Switches = head & (ReanalyseCode | SkipNonCode | DebugMode);
  const int first = (head & 0x80) != 0 ? 2 : 0;
  const bool hyperscan = first == 2 && (head & 0x40) != 0;
  const long pollBound = fdp.ConsumeIntegralInRange<long>(0, kMaxPolls);
  TrialDepth = 0;
  FreeRules();

  const int patterns = fdp.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < patterns; ++i) {
    std::string name(1, static_cast<char>('a' + i));
    bool isDefault = fdp.ConsumeBool();
    std::string search = Text(fdp, 160);
    std::string replace = Text(fdp, 160);
    auto& slot =
        PatternTable.Insert(name, std::make_unique<CPattern>(name, search, replace, isDefault));
    if (isDefault) DefaultPatterns.push_back(slot.get());
  }
  const int groups = fdp.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < groups; ++i) {
    bool isDefault = fdp.ConsumeBool();
    Group texts;
    const int count = fdp.ConsumeIntegralInRange(0, 3);
    for (int t = 0; t < count; ++t) texts.push_back(Text(fdp, 40));
    if (isDefault)
      for (const auto& t : texts) DefaultSearches.push_back(t);
    GroupTable.Insert(std::string(1, static_cast<char>('g' + i)), std::move(texts));
  }
  const bool makeCode = fdp.ConsumeBool();
  std::vector<uint8_t> bytes = fdp.ConsumeBytes<uint8_t>(kMaxBytes);

  // Passes 0 and 1: CleanAddress at every address, without and with the
  // prefilter. Passes 2 and 3: the range mode, as the plain loop (a poll, then
  // CleanAddress) without the prefilter, and as CleanAddressRange with it.
  Outcome outcomes[4];
  for (int pass = first; pass < first + 2; ++pass) {
    const int filtered = pass % 2;
    // Hyperscan's database lives in the run's state: a state of the pass's
    // own frees it, so that the input frees what it allocates.
    std::optional<dravlen::RunScope> scope;
    if (pass == 3 && hyperscan) {
      scope.emplace();
      dravlen::Prefilter::scan_at_least = 0;
      dravlen::Prefilter::compile_aside = false;
    }
    CurrentRun().prefilter_enabled = filtered != 0;
    dravhost::NewDatabase();
    support::RecordingUi ui;
    ui.cancel_after_polls = pollBound;
    dravhost::SetUserInterface(&ui);
    if (!bytes.empty())
      dravhost::AddSegment(kBase, static_cast<uint32_t>(bytes.size()), ".text", bytes);
    if (makeCode) {
      ua_code(kBase);
      autoWait();
    }
    Outcome& o = outcomes[pass];
    const ea_t end = kBase + static_cast<ea_t>(bytes.size()) + 1;
    if (pass == 3) {
      CleanAddressRange(kBase, end);
    } else {
      for (ea_t ea = kBase; ea < end; ++ea) {
        if (pass == 2 && IsCancelled()) {
          HideWaitBox();
          break;
        }
        bool result = CleanAddress(ea);
        if (pass < 2) o.results += result ? 'T' : 'F';
        if (TrialDepth != 0) {
          std::fprintf(stderr, "TrialDepth %d after CleanAddress(%X)\n", TrialDepth, ea);
          std::abort();
        }
      }
    }
    if (TrialDepth != 0) {
      std::fprintf(stderr, "TrialDepth %d after the range\n", TrialDepth);
      std::abort();
    }
    o.cells.reserve(bytes.size());
    for (ea_t ea = kBase; ea < kBase + bytes.size(); ++ea) {
      o.cells.push_back(uint64_t{get_byte(ea)} | uint64_t{get_flags_ex(ea, 0) & MS_CLS} << 8 |
                        uint64_t{dravhost::GetAbits(ea)} << 32);
    }
    for (int repeatable = 0; repeatable < 2; ++repeatable)
      o.comments[repeatable] = dravhost::Comments(repeatable != 0);
    o.events = std::move(ui.events);
    dravhost::SetUserInterface(nullptr);
    dravhost::CloseDatabase();
    dravlen::Prefilter::scan_at_least = dravlen::Prefilter::kScanAtLeast;
    dravlen::Prefilter::compile_aside = true;
  }
  if (!(outcomes[first] == outcomes[first + 1])) {
    std::fprintf(stderr, "the prefilter changed the outcome%s\n--- without\n%s\n--- with\n%s\n",
                 first == 2 ? " of the range" : "", outcomes[first].Render().c_str(),
                 outcomes[first + 1].Render().c_str());
    std::abort();
  }
  FreeRules();
  // The run's state lives on between inputs, as its tables for the range
  // are large and slow to make anew, but the texts it has read belong to
  // this input's patterns: drop them, so that an input frees what it
  // allocated and libFuzzer's leak check (a scan of the whole heap) runs only
  // on a real leak.
  CurrentRun().searches = dravlen::SearchCache();
  return 0;
}
