// A small database, fresh module state and a few helpers for the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dravhost/database.h"
#include "engine/cleaner.h"
#include "engine/var_map.h"
#include "host/kernel.h"
#include "output/options.h"
#include "rules/rule_base.h"
#include "support/support.h"

namespace dravlen::enginetest {

constexpr ea_t kBase = 0x1000;

// Every kernel call the tests watch, recorded by host_calls.cpp, which stands
// in front of the kernel's own functions and forwards to them.
struct HostCalls {
  // Addresses the reanalysis walk visited: each do_unknown_range call's
  // address, repeats in a row (the widening) counted once.
  std::vector<ea_t> walk;
  long get_byte = 0;
  long get_many_bytes = 0;
  long calcexpr = 0;  // expressions the host evaluated
  // Whether the host answers the batched Cancel poll (ui_wasbreak_n), made
  // here as single polls to the kernel; the kernel itself answers 0.
  bool answer_batch = false;
  long batches = 0;
  // Whether it answers the polls with a found line (ui_wasbreak_n_msg), by
  // the kernel's own answer, when it answers the batched poll at all.
  bool answer_lines = true;
  long line_batches = 0;
  void Clear() { *this = HostCalls{}; }
};
HostCalls& Calls();
// Allocations made with operator new so far.
long Allocations();
// The n-th allocation from now throws std::bad_alloc; 0 cancels.
void FailAllocation(long n);

inline void ResetModule(uint16_t switches) {
  Switches = switches;
  TrialDepth = 0;
  FreeRules();
  Calls().Clear();
}

inline CPattern* AddPattern(const std::string& name, const std::string& search,
                            const std::string& replace = "", bool isDefault = false) {
  auto& slot =
      PatternTable.Insert(name, std::make_unique<CPattern>(name, search, replace, isDefault));
  if (isDefault) DefaultPatterns.push_back(slot.get());
  return slot.get();
}

inline void AddGroup(const std::string& name, const std::vector<std::string>& texts,
                     bool isDefault = false) {
  GroupTable.Insert(name, texts);
  if (isDefault)
    for (const auto& t : texts) DefaultSearches.push_back(t);
}

// A database at kBase holding bytes, with fresh module state; Switches 0
// unless a test sets it.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetModule(0); }
  void TearDown() override {
    db_.reset();
    FreeRules();
    TrialDepth = 0;
  }
  void Load(const std::vector<uint8_t>& bytes) {
    db_.reset();
    db_ = std::make_unique<support::TestDatabase>(kBase, bytes);
  }
  void Load(const std::string& hex) { Load(support::Hex(hex)); }
  support::RecordingUi& ui() { return db_->ui(); }
  std::string Output() { return db_->ui().Output(); }
  std::vector<uint8_t> Bytes(ea_t ea, size_t n) { return db_->Bytes(ea, n); }
  std::string HexAt(ea_t ea, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : Bytes(ea, n)) {
      if (!s.empty()) s += ' ';
      s += digits[b >> 4];
      s += digits[b & 15];
    }
    return s;
  }
  support::TestDatabase& db() { return *db_; }

  // Everything a run leaves that a user could see, for the differential
  // tests that compare two ways of running the same rules.
  struct Outcome {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> flags;  // class and hidden bit per byte
    std::map<ea_t, std::string> comments, repeatable;
    std::vector<std::string> events;
    std::vector<bool> results;

    bool operator==(const Outcome&) const = default;
    std::string Describe() const {
      std::ostringstream s;
      for (const auto& e : events) s << e << "|";
      return s.str();
    }
  };
  // Adds the bytes and flags of [ea, ea + n) to o.
  void TakeBytes(ea_t ea, size_t n, Outcome* o) {
    for (uint8_t b : Bytes(ea, n)) o->bytes.push_back(b);
    for (ea_t at = ea; at < ea + n; ++at)
      o->flags.push_back((get_flags_ex(at, 0) & MS_CLS) | (dravhost::GetAbits(at) & AFL_HIDDEN));
  }
  // Adds the comments and the user-interface events so far to o.
  void TakeNotes(Outcome* o) {
    o->comments = dravhost::Comments(false);
    o->repeatable = dravhost::Comments(true);
    for (const auto& e : ui().events)
      o->events.push_back(std::to_string(static_cast<int>(e.kind)) + ":" + e.text);
  }

  std::unique_ptr<support::TestDatabase> db_;
};

}  // namespace dravlen::enginetest
