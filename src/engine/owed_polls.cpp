#include "engine/owed_polls.h"

#include "host/callui.h"
#include "output/messages.h"

namespace dravlen {

namespace {

// Makes count Cancel polls, stopping at the first Cancel. Returns count, or
// -k when the k-th poll answered Cancel.
long PollMany(long count) {
  long answer = static_cast<long>(callui(ui_wasbreak_n, count));
  if (answer != 0) return answer;
  for (long k = 1; k <= count; ++k)
    if (IsCancelled()) return -k;
  return count;
}

}  // namespace

bool MakeOwedPolls(long lead, long pairs, long trail) {
  while (lead + 2 * pairs + trail > 0) {
    long answer = PollMany(lead + 2 * pairs + trail);
    if (answer > 0) return true;
    long k = -answer;  // the k-th poll answered Cancel
    if (lead != 0 && k == 1) return false;
    long j = k - lead;  // 1-based among the pairs, then the trail
    if (j > 2 * pairs || j % 2 == 1) return false;
    lead = 0;  // a trial poll: go on after it with the next pattern's walk poll
    pairs -= j / 2;
  }
  return true;
}

Flushed OwedPolls::Flush(bool& single, const ea_t* walking, const char* line) {
  while (total_ > 0) {
    long answer = 0;
    if (line && lines_known_ && !single) {
      answer = static_cast<long>(callui(ui_wasbreak_n_msg, total_, line));
      if (answer > total_ || answer < -total_) answer = 0;
      if (answer > 0) line = nullptr;  // shown by the host
      // Not an answer to this request: the polls are asked for again
      // without the line, and lines are shown apart for the rest of the range.
      if (answer == 0) lines_known_ = false;
    }
    if (answer == 0) answer = static_cast<long>(callui(ui_wasbreak_n, total_));
    if (answer > total_ || answer < -total_) {
      // Not an answer to this request: made as if the host did not know it.
      answer = 0;
    }
    if (answer == 0) {
      single = true;
      answer = total_;
      for (long k = 1; k <= total_; ++k) {
        if (IsCancelled()) {
          answer = -k;
          break;
        }
      }
    }
    if (answer > 0) break;
    long k = -answer;  // the k-th poll answered Cancel
    size_t r = head_;
    while (k > owed_[r].Polls()) k -= owed_[r++].Polls();
    for (size_t q = head_; q < r; ++q) total_ -= owed_[q].Polls();
    head_ = r;
    Owed& o = owed_[r];
    const long each = o.Each();
    const uint32_t at = static_cast<uint32_t>((k - 1) / each);  // which address of the record
    const ea_t address = o.address + at;
    k -= long{at} * each;
    if (o.lead && k == 1) {
      HideWaitBox();
      Reset();
      return Flushed::Leave;
    }
    const long j = k - o.lead - o.walk;  // 1-based among the pairs, then the trail
    total_ -= long{at} * each + k;       // the polls made
    const uint32_t rest = o.count - at - 1;
    if (o.trial && j == 2 * long{o.pairs} + o.trail + 1) {
      // The trial poll of the pattern about to run, the last poll owed.
      Reset();
      return Flushed::Refused;
    }
    if (j <= 0 || j > 2 * long{o.pairs} || j % 2 == 1) {
      // A walk poll: that address's CleanAddress ends.
      HideWaitBox();
      if (walking && address == *walking) {
        Reset();
        return Flushed::EndedWalk;
      }
      total_ -= each - k;  // the polls of that address not made
      o.address = address + 1;
      o.count = rest;
    } else {
      // A trial poll: the skipped trial is refused; on with the next
      // pattern of that address, then the rest of the record.
      const Owed left{address, 1, o.pairs - static_cast<uint32_t>(j / 2), 0, 0, o.trail, o.trial};
      if (rest == 0) {
        o = left;
      } else {
        // Only a run (from slot 1 on) has a rest; the slot before it is free.
        o.address = address + 1;
        o.count = rest;
        owed_[r - 1] = left;
        head_ = r - 1;
      }
    }
  }
  Reset();
  if (line) ShowMessage("%s", line);
  return Flushed::Done;
}

}  // namespace dravlen
