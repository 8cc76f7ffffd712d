// How the cleaning of one short range grows with the number of patterns that
// are candidates at every address.
//
// 96 bytes of 0x90, and n patterns that all get past the prefilter at every
// address. Four rule sets:
//  - "filed": "9090909090909090" and a ninth byte that differs, so every
//    pattern is on the list of the pair 90 90 and fails only in its trial;
//  - "unfiled": the same after a leading "--", checked at every address;
//  - "mixed": the two alternating in table order;
//  - "writing": "90:FE" with a replace text that flips the first byte between
//    0x90 and 0x91, so every trial matches and changes the bytes the
//    candidates were read from.
// Each set runs as the range mode does (CleanAddressRange) and address by
// address (CleanAddress). The work per trial should stay flat as n grows:
// the figure printed is nanoseconds per trial (patterns x addresses).
//
// Usage: candidates_bench [largest n, default 10000] [only this set]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "dravhost/ui.h"
#include "engine/cleaner.h"
#include "output/options.h"
#include "rules/rule_base.h"

using dravlen::CleanAddress;
using dravlen::CleanAddressRange;
using dravlen::CPattern;
using dravlen::FreeRules;
using dravlen::PatternTable;
using dravlen::Switches;

namespace {

constexpr ea_t kBase = 0x01000000;
constexpr uint32_t kBytes = 96;

// Never cancels, answers a run of polls at once, and counts the messages.
class QuietUi : public dravhost::UserInterface {
 public:
  long messages = 0;
  void Message(const std::string&) override { ++messages; }
  void Warning(const std::string&) override {}
  void ShowWaitBox(const std::string&) override {}
  void HideWaitBox() override {}
  bool WasCancelled() override { return false; }
  long PollCancel(long count) override { return count; }
  bool ReadSelection(ea_t*, ea_t*) override { return false; }
  ea_t CurrentAddress() override { return 0; }
  bool AskForm(dravhost::Form*) override { return false; }
};

void AddRules(const std::string& set, size_t n) {
  FreeRules();
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "p" + std::to_string(i);
    const bool unfiled = set == "unfiled" || (set == "mixed" && i % 2 == 1);
    std::string search = unfiled ? "--909090909090909091" : "909090909090909091";
    std::string replace;
    if (set == "writing") {
      search = "90:FE";
      replace = i % 2 == 0 ? "91" : "90";
    }
    PatternTable.Insert(name, std::make_unique<CPattern>(name, search, replace, false));
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  dravhost::NewDatabase();
  dravhost::AddSegment(kBase, kBytes, ".text", std::vector<uint8_t>(kBytes, 0x90));
  QuietUi ui;
  dravhost::SetUserInterface(&ui);
  Switches = 0;

  std::printf("%-8s %7s %10s %14s %10s %14s %9s\n", "set", "n", "range s", "ns per trial",
              "address s", "ns per trial", "messages");
  for (const char* set : {"filed", "unfiled", "mixed", "writing"}) {
    if (argc > 2 && std::string(argv[2]) != set) continue;
    for (size_t n : {size_t{1000}, size_t{2000}, size_t{5000}, size_t{10000}, size_t{20000}}) {
      if (n > largest) break;
      AddRules(set, n);
      const double trials = static_cast<double>(n) * kBytes;
      // The writing set leaves its bytes as it found them only after an
      // even number of patterns; start each run from the same bytes.
      for (ea_t ea = kBase; ea < kBase + kBytes; ++ea) put_byte(ea, 0x90);
      ui.messages = 0;
      auto t0 = std::chrono::steady_clock::now();
      CleanAddressRange(kBase, kBase + kBytes);
      const double range = Seconds(t0);
      const long rangeMessages = ui.messages;

      for (ea_t ea = kBase; ea < kBase + kBytes; ++ea) put_byte(ea, 0x90);
      ui.messages = 0;
      t0 = std::chrono::steady_clock::now();
      for (ea_t ea = kBase; ea < kBase + kBytes; ++ea) CleanAddress(ea);
      const double single = Seconds(t0);
      if (ui.messages != rangeMessages) {
        std::fprintf(stderr, "%s %zu: %ld messages by range, %ld by address\n", set, n,
                     rangeMessages, ui.messages);
        return 1;
      }
      std::printf("%-8s %7zu %10.3f %14.1f %10.3f %14.1f %9ld\n", set, n, range,
                  range / trials * 1e9, single, single / trials * 1e9, rangeMessages);
      std::fflush(stdout);
    }
  }
  FreeRules();
  dravhost::SetUserInterface(nullptr);
  dravhost::CloseDatabase();
  return 0;
}
