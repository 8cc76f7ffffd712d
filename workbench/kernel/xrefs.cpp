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

// A key above every key of the map goes in at its end without a search. The
// saved database hands its references back in ascending order, so a load
// takes this path for nearly every reference.
void Insert(XrefMap& map, const std::pair<ea_t, ea_t>& key, XrefKind kind) {
  if (map.empty() || map.rbegin()->first < key) {
    map.emplace_hint(map.end(), key, kind);
  } else {
    map.emplace(key, kind);
  }
}

}  // namespace

void AddCodeRef(ea_t from, ea_t to, XrefKind kind) {
  State& db = Db();
  if (db.code_from.empty() || db.code_from.rbegin()->first < std::make_pair(from, to)) {
    Insert(db.code_from, {from, to}, kind);
    Insert(db.code_to, {to, from}, kind);
    return;
  }
  auto it = db.code_from.find({from, to});
  if (it != db.code_from.end()) {
    // A jump or call outranks the ordinary flow between the same two addresses.
    if (it->second != XrefKind::Flow || kind == XrefKind::Flow) return;
    it->second = kind;
    db.code_to[{to, from}] = kind;
    return;
  }
  db.code_from.emplace(std::make_pair(from, to), kind);
  db.code_to.emplace(std::make_pair(to, from), kind);
}

void AddDataRef(ea_t from, ea_t to) {
  State& db = Db();
  Insert(db.data_from, {from, to}, XrefKind::DataRead);
  Insert(db.data_to, {to, from}, XrefKind::DataRead);
}

void DropRefsFrom(ea_t from) {
  State& db = Db();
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
