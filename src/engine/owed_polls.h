// Cancel polls owed by trials that the prefilter skipped, made later in
// batches with the same effect on the user interface as the plain walk's.
//
// Over a range, the plain loop polls before every address and CleanAddress
// polls before its walk and twice per pattern. Where no trial runs, those
// polls are all the address does that anyone sees, so CleanAddressRange owes
// them, address after address, and makes them in one request per stretch.
// The prefilter's scan (NextCandidate) finds the next address with a pattern
// to run; the idle addresses before it owe their polls as one run. A record
// says which polls each of its addresses owes, in their order: the range
// loop's (lead), the one before the walk (walk), a walk and a trial poll per
// skipped pattern (pairs), the walk poll of the pattern about to run
// (trail), and that pattern's own trial poll (trial), which the trial then
// does not make again. When the k-th poll of a request answers Cancel, the record that
// owes it says how the plain loop would have acted on it:
//  - the range loop's poll: the wait box is hidden and the range ends;
//  - a walk poll: the wait box is hidden, that address's CleanAddress ends,
//    and the polls from the next address on are still owed;
//  - a trial poll: that (skipped) trial is refused, and the polls after it
//    are still owed; the trial poll of the pattern about to run refuses its
//    trial, and the walk goes on with the next pattern.
// Example: two patterns, none a candidate at A or A+1. The plain loop polls
// R(A) W(A) W0 T0 W1 T1 R(A+1) W(A+1) W0 T0 W1 T1; CleanAddressRange asks
// for these twelve in one request. A Cancel at the 4th (T0 of A) refuses a
// trial that was skipped anyway, so the remaining eight are asked for again;
// if the first of them (W1 of A) answers Cancel as well, the wait box is
// hidden and the request after that starts with R(A+1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/kernel.h"
#include "output/limits.h"

namespace dravlen {

// Makes the polls owed by one address's walk, in order: walk polls (a Cancel
// ends the walk) and trial polls (a Cancel refuses a trial that was skipped
// anyway). lead: a walk poll first (the one before the walk); pairs: that many
// walk and trial polls of skipped patterns; trail: the walk poll of the
// pattern about to run. Returns false when a walk poll answered Cancel.
bool MakeOwedPolls(long lead, long pairs, long trail);

// The polls of count addresses in a row from address, each the same: idle
// addresses with no pattern to run come in runs, the others one by one.
struct Owed {
  ea_t address;
  uint32_t count;
  uint32_t pairs;
  uint8_t lead;
  uint8_t walk;
  uint8_t trail;
  uint8_t trial;
  long Each() const { return long{lead} + walk + 2 * long{pairs} + trail + trial; }
  long Polls() const { return long{count} * Each(); }
};

// Refused: the trial poll of the pattern about to run answered Cancel.
enum class Flushed { Done, EndedWalk, Refused, Leave };

class OwedPolls {
 public:
  // A stretch has at most kStretch records with addresses, the free slot,
  // and the record that follows a trial: pushes never allocate.
  // At the start of a range; the host is asked again whether it knows
  // ui_wasbreak_n_msg.
  void Reserve() {
    owed_.reserve(kStretch + 4);
    lines_known_ = true;
  }
  void Reset() {
    // Slot 0 stays free: a trial poll that answers Cancel inside a run
    // leaves the rest of its address in front of the rest of the run.
    owed_.assign(1, Owed{});
    head_ = 1;
    total_ = 0;
    addresses_ = 0;
  }
  bool Full() const { return addresses_ >= kStretch; }
  // The records of one address: a new one after each trial that ran there.
  Owed* Push(ea_t address, uint8_t lead) {
    owed_.push_back(Owed{address, 1, 0, lead, 0, 0, 0});
    total_ += lead;
    addresses_ += lead;
    return &owed_.back();
  }
  // count idle addresses from address: each a range loop's poll, the walk's
  // and a walk and a trial poll for each of pairs patterns; or, without
  // walk (addresses that are not code, with "Skip non-code bytes"), the
  // range loop's poll alone.
  void PushIdle(ea_t address, uint32_t count, uint32_t pairs, bool walk = true) {
    owed_.push_back(Owed{address, count, pairs, 1, static_cast<uint8_t>(walk), 0, 0});
    total_ += owed_.back().Polls();
    addresses_ += count;
  }
  void AddWalk(Owed& o) {
    o.walk = 1;
    total_ += 1;
  }
  void AddPairs(Owed& o, uint32_t pairs) {
    o.pairs += pairs;
    total_ += 2 * long{pairs};
  }
  void AddTrail(Owed& o) {
    o.trail = 1;
    total_ += 1;
  }
  // The trial poll of the pattern about to run, after its trail: o must be
  // the record of the address walking, the last one.
  void AddTrial(Owed& o) {
    o.trial = 1;
    total_ += 1;
  }

  // Makes every owed poll, acting on each Cancel as the plain loop would.
  // EndedWalk: a walk poll of the address walking answered Cancel (walking
  // is null between addresses). single is set when the host does not know
  // the batched request; the polls are then made one by one. line: a found
  // line to show after the last poll, which must be the trial poll of the
  // address walking; shown (with the last request, when the host knows
  // ui_wasbreak_n_msg) when the answer is Done.
  Flushed Flush(bool& single, const ea_t* walking, const char* line = nullptr);

 private:
  std::vector<Owed> owed_;
  size_t head_ = 1;
  long total_ = 0;
  uint32_t addresses_ = 0;
  // Cleared when the host answered ui_wasbreak_n_msg with 0: it does not
  // know the request.
  bool lines_known_ = true;
};

}  // namespace dravlen
