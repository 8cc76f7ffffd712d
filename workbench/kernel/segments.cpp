// Which addresses the database holds: what lets the module step over the
// space between and beyond the segments at no cost per address.
#include <algorithm>

#include "host/kernel.h"
#include "kernel_state.h"

using dravhost::Segment;

bool isEnabled(ea_t ea) {
  return dravhost::detail::FindSegment(ea) != nullptr;
}

ea_t nextaddr(ea_t ea) {
  if (ea == BADADDR || ea + 1 == BADADDR) return BADADDR;
  const ea_t next = ea + 1;
  if (dravhost::detail::FindSegment(next) != nullptr) return next;
  const auto& segs = dravhost::detail::Db().segments;
  auto it = std::upper_bound(segs.begin(), segs.end(), next,
                             [](ea_t a, const Segment& s) { return a < s.start; });
  return it == segs.end() ? BADADDR : it->start;
}
