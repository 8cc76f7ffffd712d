// The state one run of the module keeps between calls, and the list of what
// stays module-wide.
//
// The pattern engine's caches and buffers belong to the run: the trials'
// variable maps, the debug line, the prefilter, the owed Cancel polls of a range, the table order
// of the walk over every pattern, and the expression buffers. The run command makes them when a run
// starts and frees them when it ends (RunScope), and every use reaches them
// through CurrentRun(). Code that drives the engine outside a run (tests,
// benchmarks, fuzzers) gets a state made at its first use, which lives until
// the next run ends or the process does.
//
// What stays module-wide, because the host or the rule model make it so:
//  - Switches (output/options.h): the form writes it, and it keeps its value
//    for as long as the module is loaded;
//  - TrialDepth (engine/cleaner.h): the nesting count of trials;
//  - g_database_writes (engine/writes.h): the count of the module's writes,
//    which only grows, so bytes read ahead in any run can tell they are old;
//  - Prefilter::scan_at_least (engine/prefilter.h): from what range length
//    Hyperscan scans, a constant that tests lower;
//  - PatternTable, DefaultPatterns, GroupTable, DefaultSearches
//    (rules/rule_base.h): the rule base, from LoadRules to FreeRules;
//  - RuleDocument() (rules/loader.h): the parsed rule file;
//  - LabelMap and NoteMap (rebuild/graph.h): the rebuild's labels and notes,
//    emptied by ClearRebuildMaps;
//  - the constants the host reads: PLUGIN (shell/plugin.h), OptionsForm
//    (output/options_form.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/owed_polls.h"
#include "engine/prefilter.h"
#include "engine/search_cache.h"
#include "engine/var_map.h"
#include "output/limits.h"

namespace dravlen {

class CPattern;

// The byte tokens of a search text that the cleaning driver keeps to compare
// before a trial: search texts of more fall back to the trial itself.
constexpr size_t kForeseenBytes = 64;

// What the cleaning driver knows of a pattern of the walk (engine/cleaner.cpp).
struct TrialFacts {
  const CPattern* pattern = nullptr;
  // "Pattern <name> found at ", the found line up to its address.
  std::string found_head;
  // The search text is nothing but tokens bytes long of byte tokens ("8B",
  // "8B:F8", "--"), and not empty.
  bool bytes_only = false;
  uint32_t tokens = 0;
  // The first kForeseenBytes byte tokens: per token the value, already
  // masked, and the mask (0 for "--").
  std::vector<uint8_t> value, mask;
};

struct RunState {
  // With it cleared, every pattern is tried (a switch for tests: the results
  // are the same either way).
  bool prefilter_enabled = true;

  // One VarMap per nesting level: a trial's map is emptied, not made anew,
  // so the nested trials' frames stay small and a trial that fails on its
  // first byte allocates nothing.
  std::vector<std::unique_ptr<VarMap>> var_maps;
  // The patterns of PatternTable in table order while order_version is the
  // table's version, so that a walk over every pattern allocates nothing.
  std::vector<const CPattern*> order;
  uint64_t order_version = 0;
  bool order_built = false;
  // Per pattern of order, what its trials need; built with order_version.
  std::vector<TrialFacts> facts;
  uint64_t facts_version = 0;
  bool facts_built = false;

  Prefilter prefilter;
  OwedPolls owed;
  // The leading byte tokens of the search texts tried so far.
  SearchCache searches;
  // RuleBaseUnheldReach's answer while unheld_version is the table's version.
  int unheld_reach = 0;
  uint64_t unheld_version = 0;
  bool unheld_known = false;

  // The driver's debug line, and its line for a match.
  char line[kTextBufferSize] = {};
  std::string found_line;
  // The argument of the token being read: no token keeps it while another
  // runs, so one buffer serves them all, off the frames of nested trials.
  char arg[kArgBufferSize] = {};
  // The host's error text of an evaluation.
  char error[kTextBufferSize] = {};
  // An expression with the variables written in, and the string it is built
  // in; kept between calls for their storage.
  std::string working;
  std::string scratch;
};

// The state of the run in progress, made when there is none.
RunState& CurrentRun();

// Makes a fresh state for a run and frees it when the run ends.
class RunScope {
 public:
  RunScope();
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
};

}  // namespace dravlen
