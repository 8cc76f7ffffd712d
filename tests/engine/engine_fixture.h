// A small database, fresh module state and a few helpers for the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

  std::unique_ptr<support::TestDatabase> db_;
};

}  // namespace dravlen::enginetest
