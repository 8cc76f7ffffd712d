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

// The code references of one address (from or to) in the host's order: the
// flow first, then the others by address. Each entry is (other end, kind).
std::vector<std::pair<ea_t, XrefKind>> Ordered(XrefIndex& index, ea_t key) {
  std::vector<std::pair<ea_t, XrefKind>> out;
  for (const XrefEntry& e : index.Of(key)) {
    if (e.kind == XrefKind::Flow) {
      out.insert(out.begin(), {e.other, e.kind});
    } else {
      out.push_back({e.other, e.kind});
    }
  }
  return out;
}

ea_t FirstOf(XrefIndex& index, ea_t key) {
  std::span<const XrefEntry> refs = index.Of(key);
  if (refs.empty()) return BADADDR;
  for (const XrefEntry& e : refs) {
    if (e.kind == XrefKind::Flow) return e.other;
  }
  return refs.front().other;
}

ea_t NextOf(XrefIndex& index, ea_t key, ea_t current) {
  auto list = Ordered(index, key);
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i].first == current) return list[i + 1].first;
  }
  return BADADDR;
}

void DropFrom(XrefIndex& from_index, XrefIndex& to_index, ea_t from) {
  for (const XrefEntry& e : from_index.Of(from)) to_index.Erase(e.other, from);
  from_index.EraseKey(from);
}

}  // namespace

void AddCodeRef(ea_t from, ea_t to, XrefKind kind) {
  State& db = Db();
  if (XrefEntry* existing = db.code_from.Find(from, to)) {
    // A jump or call outranks the ordinary flow between the same two addresses.
    if (existing->kind != XrefKind::Flow || kind == XrefKind::Flow) return;
    existing->kind = kind;
    if (XrefEntry* mirror = db.code_to.Find(to, from)) {
      mirror->kind = kind;
    } else {
      db.code_to.Append(to, from, kind);
    }
    return;
  }
  db.code_from.Append(from, to, kind);
  db.code_to.Append(to, from, kind);
}

void AddDataRef(ea_t from, ea_t to) {
  State& db = Db();
  if (db.data_from.Find(from, to)) return;
  db.data_from.Append(from, to, XrefKind::DataRead);
  db.data_to.Append(to, from, XrefKind::DataRead);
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
  out.reserve(Db().code_from.size() + Db().data_from.size());
  for (const detail::XrefIndex* index : {&Db().code_from, &Db().data_from}) {
    index->ForEach([&](const detail::XrefEntry& e) { out.push_back({e.key, e.other, e.kind}); });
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
  for (const detail::XrefEntry& e : Db().data_to.Of(to)) out.push_back({e.other, to, e.kind});
  return out;
}

std::vector<Xref> XrefsFrom(ea_t from) {
  std::vector<Xref> out;
  for (const auto& [to, kind] : detail::Ordered(Db().code_from, from)) {
    out.push_back({from, to, kind});
  }
  for (const detail::XrefEntry& e : Db().data_from.Of(from)) out.push_back({from, e.other, e.kind});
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
  for (const dravhost::detail::XrefEntry& e : Db().code_from.Of(from)) {
    if (e.kind != XrefKind::Flow) return e.other;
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
  std::span<const dravhost::detail::XrefEntry> refs = Db().data_to.Of(to);
  return refs.empty() ? BADADDR : refs.front().other;
}
