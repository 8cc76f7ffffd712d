// Cross-references and the orders the host answers them in.
//
// From an instruction: the ordinary flow first, then the jumps and calls in
// address order. To an address: the ordinary flow from the item that ends
// there first, then the other references in address order. A pair of
// addresses holds at most one code reference: when a conditional jump targets
// its own next instruction, the jump's kind replaces the flow, so the one
// reference is both the first code reference and the first jump target.
//
// Example: 401000 jz 401002 / 401002 call 401000.
//   from 401000: 401002 (jump, no separate flow)
//   from 401002: 401007 (flow), 401000 (call)
//   to 401000:   401002 (call)
#include <algorithm>
#include <tuple>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "kernel_state.h"

namespace dravhost {
namespace detail {
namespace {

// The range of keys (key, *) in a map keyed by pairs.
std::pair<XrefMap::const_iterator, XrefMap::const_iterator> Range(const XrefMap& map, ea_t key) {
  return {map.lower_bound({key, 0}), map.upper_bound({key, BADADDR})};
}

// The code references of one address (from or to) in the host's order: the
// flow first, then the others by address. Each entry is (other end, kind).
std::vector<std::pair<ea_t, XrefKind>> Ordered(const XrefMap& map, ea_t key) {
  std::vector<std::pair<ea_t, XrefKind>> out;
  auto [it, end] = Range(map, key);
  for (; it != end; ++it) {
    if (it->second == XrefKind::Flow) {
      out.insert(out.begin(), {it->first.second, it->second});
    } else {
      out.push_back({it->first.second, it->second});
    }
  }
  return out;
}

ea_t FirstOf(const XrefMap& map, ea_t key) {
  auto [it, end] = Range(map, key);
  if (it == end) return BADADDR;
  ea_t first = it->first.second;
  for (; it != end; ++it) {
    if (it->second == XrefKind::Flow) return it->first.second;
  }
  return first;
}

ea_t NextOf(const XrefMap& map, ea_t key, ea_t current) {
  auto list = Ordered(map, key);
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i].first == current) return list[i + 1].first;
  }
  return BADADDR;
}

void DropFrom(XrefMap& from_map, XrefMap& to_map, ea_t from) {
  auto it = from_map.lower_bound({from, 0});
  while (it != from_map.end() && it->first.first == from) {
    to_map.erase({it->first.second, from});
    it = from_map.erase(it);
  }
}

// Entries the hint may be behind the place of a new key.
constexpr int kHintSteps = 4;

// Inserts key unless present, next to the hint when it belongs there, else
// at the map's end when it is above every key (a saved database hands its
// references back in ascending order), else after one search. Returns the
// entry and whether it is new.
std::pair<XrefMap::iterator, bool> Insert(XrefMap& map, InsertHint& hint,
                                          const std::pair<ea_t, ea_t>& key, XrefKind kind) {
  XrefMap::iterator at;
  if (hint.valid && hint.at->first < key) {
    // A few steps on: the jumps of the instruction just made sit between.
    at = std::next(hint.at);
    for (int step = 0; step < kHintSteps && at != map.end() && at->first < key; ++step) ++at;
  } else if (map.empty() || map.rbegin()->first < key) {
    at = map.end();
  } else {
    at = map.lower_bound(key);
  }
  if (at != map.end() && !(key < at->first)) {
    if (at->first == key) {
      hint = {at, true};
      return {at, false};
    }
    at = map.lower_bound(key);  // the hint was too far behind
    if (at != map.end() && at->first == key) {
      hint = {at, true};
      return {at, false};
    }
  }
  at = map.emplace_hint(at, key, kind);
  hint = {at, true};
  return {at, true};
}

}  // namespace

void AddCodeRef(ea_t from, ea_t to, XrefKind kind) {
  State& db = Db();
  const int stream = kind == XrefKind::Flow ? 0 : 1;
  auto [it, inserted] = Insert(db.code_from, db.hints.code_from[stream], {from, to}, kind);
  if (!inserted) {
    // A jump or call outranks the ordinary flow between the same two addresses.
    if (it->second != XrefKind::Flow || kind == XrefKind::Flow) return;
    it->second = kind;
    db.code_to[{to, from}] = kind;
    return;
  }
  Insert(db.code_to, db.hints.code_to[stream], {to, from}, kind);
}

void AddDataRef(ea_t from, ea_t to) {
  State& db = Db();
  Insert(db.data_from, db.hints.data_from, {from, to}, XrefKind::DataRead);
  Insert(db.data_to, db.hints.data_to, {to, from}, XrefKind::DataRead);
}

void DropRefsFrom(ea_t from) {
  State& db = Db();
  db.hints.Drop();
  DropFrom(db.code_from, db.code_to, from);
  DropFrom(db.data_from, db.data_to, from);
}

}  // namespace detail

using detail::Db;

std::vector<Xref> AllXrefs() {
  std::vector<Xref> out;
  for (const detail::XrefMap* map : {&Db().code_from, &Db().data_from}) {
    for (const auto& [key, kind] : *map) out.push_back({key.first, key.second, kind});
  }
  std::sort(out.begin(), out.end(), [](const Xref& a, const Xref& b) {
    return std::tie(a.from, a.to, a.kind) < std::tie(b.from, b.to, b.kind);
  });
  return out;
}

std::vector<Xref> XrefsTo(ea_t to) {
  std::vector<Xref> out;
  for (const auto& [from, kind] : detail::Ordered(Db().code_to, to))
    out.push_back({from, to, kind});
  auto [it, end] = detail::Range(Db().data_to, to);
  for (; it != end; ++it) out.push_back({it->first.second, to, it->second});
  return out;
}

std::vector<Xref> XrefsFrom(ea_t from) {
  std::vector<Xref> out;
  for (const auto& [to, kind] : detail::Ordered(Db().code_from, from)) {
    out.push_back({from, to, kind});
  }
  auto [it, end] = detail::Range(Db().data_from, from);
  for (; it != end; ++it) out.push_back({from, it->first.second, it->second});
  return out;
}

void AddXref(const Xref& xref) {
  if (xref.kind == XrefKind::DataRead) {
    detail::AddDataRef(xref.from, xref.to);
  } else {
    detail::AddCodeRef(xref.from, xref.to, xref.kind);
  }
}

void ClearXrefs() {
  detail::State& db = Db();
  db.hints.Drop();
  db.code_from.clear();
  db.code_to.clear();
  db.data_from.clear();
  db.data_to.clear();
}

}  // namespace dravhost

using dravhost::XrefKind;
using dravhost::detail::Db;

ea_t get_first_cref_from(ea_t from) {
  return dravhost::detail::FirstOf(Db().code_from, from);
}

ea_t get_next_cref_from(ea_t from, ea_t current) {
  return dravhost::detail::NextOf(Db().code_from, from, current);
}

ea_t get_first_fcref_from(ea_t from) {
  auto [it, end] = dravhost::detail::Range(Db().code_from, from);
  for (; it != end; ++it) {
    if (it->second != XrefKind::Flow) return it->first.second;
  }
  return BADADDR;
}

ea_t get_first_cref_to(ea_t to) {
  return dravhost::detail::FirstOf(Db().code_to, to);
}

ea_t get_next_cref_to(ea_t to, ea_t current) {
  return dravhost::detail::NextOf(Db().code_to, to, current);
}

ea_t get_first_dref_to(ea_t to) {
  auto [it, end] = dravhost::detail::Range(Db().data_to, to);
  return it == end ? BADADDR : it->first.second;
}
