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
  State& db = Xrefs();
  if (XrefEntry* existing = db.code_from.Find(from, to)) {
    // A jump or call outranks the ordinary flow between the same two addresses.
    if (existing->kind != XrefKind::Flow || kind == XrefKind::Flow) return;
    existing->kind = kind;
    db.code_from.Touch();
    if (XrefEntry* mirror = db.code_to.Find(to, from)) {
      mirror->kind = kind;
      db.code_to.Touch();
    } else {
      db.code_to.Append(to, from, kind);
    }
    return;
  }
  db.code_from.Append(from, to, kind);
  db.code_to.Append(to, from, kind);
}

void AddDataRef(ea_t from, ea_t to) {
  State& db = Xrefs();
  if (db.data_from.Find(from, to)) return;
  db.data_from.Append(from, to, XrefKind::DataRead);
  db.data_to.Append(to, from, XrefKind::DataRead);
}

void DropRefsFrom(ea_t from) {
  State& db = Xrefs();
  DropFrom(db.code_from, db.code_to, from);
  DropFrom(db.data_from, db.data_to, from);
}

}  // namespace detail

using detail::Db;
using detail::Xrefs;

std::vector<Xref> AllXrefs() {
  std::vector<Xref> out;
  out.reserve(Xrefs().code_from.size() + Xrefs().data_from.size());
  for (const detail::XrefIndex* index : {&Xrefs().code_from, &Xrefs().data_from}) {
    index->ForEach([&](const detail::XrefEntry& e) { out.push_back({e.key, e.other, e.kind}); });
  }
  std::sort(out.begin(), out.end(), [](const Xref& a, const Xref& b) {
    return std::tie(a.from, a.to, a.kind) < std::tie(b.from, b.to, b.kind);
  });
  return out;
}

std::vector<Xref> XrefsTo(ea_t to) {
  std::vector<Xref> out;
  for (const auto& [from, kind] : detail::Ordered(Xrefs().code_to, to))
    out.push_back({from, to, kind});
  for (const detail::XrefEntry& e : Xrefs().data_to.Of(to)) out.push_back({e.other, to, e.kind});
  return out;
}

std::vector<Xref> XrefsFrom(ea_t from) {
  std::vector<Xref> out;
  for (const auto& [to, kind] : detail::Ordered(Xrefs().code_from, from)) {
    out.push_back({from, to, kind});
  }
  for (const detail::XrefEntry& e : Xrefs().data_from.Of(from))
    out.push_back({from, e.other, e.kind});
  return out;
}

void AddXref(const Xref& xref) {
  // As the analysis does: no reference leads to or from an address that no
  // segment holds (a stored one from a damaged or hand-made file is dropped).
  if (!detail::FindSegment(xref.from) || !detail::FindSegment(xref.to)) return;
  if (xref.kind == XrefKind::DataRead) {
    detail::AddDataRef(xref.from, xref.to);
  } else {
    detail::AddCodeRef(xref.from, xref.to, xref.kind);
  }
}

void RestoreXrefs(std::vector<Xref> xrefs) {
  // As AddXref one at a time would leave them: one code reference per pair,
  // a jump or call before the flow; one data reference per pair. A saved
  // database gives them in AllXrefs' order, which needs no sort.
  const auto before = [](const Xref& a, const Xref& b) {
    return std::tie(a.from, a.to, a.kind) < std::tie(b.from, b.to, b.kind);
  };
  if (!std::is_sorted(xrefs.begin(), xrefs.end(), before)) {
    std::sort(xrefs.begin(), xrefs.end(), before);
  }
  const auto is_data = [](const Xref& x) { return x.kind == XrefKind::DataRead; };
  const size_t data = static_cast<size_t>(std::count_if(xrefs.begin(), xrefs.end(), is_data));
  detail::State& db = Db();
  db.pending_xrefs = nullptr;
  db.built_stamp = 0;
  detail::XrefEntry* code_from = db.code_from.Refill(xrefs.size() - data);
  detail::XrefEntry* data_from = db.data_from.Refill(data);
  size_t codes = 0, datas = 0;
  for (size_t i = 0; i < xrefs.size(); ++i) {
    const Xref& x = xrefs[i];
    if (is_data(x)) {
      const bool again =
          datas > 0 && data_from[datas - 1].key == x.from && data_from[datas - 1].other == x.to;
      if (!again) data_from[datas++] = {x.from, x.to, x.kind};
      continue;
    }
    // Within a pair the kinds are in order: the flow, if any, comes first
    // and gives way to the jump or call after it.
    if (codes > 0 && code_from[codes - 1].key == x.from && code_from[codes - 1].other == x.to) {
      if (code_from[codes - 1].kind == XrefKind::Flow) code_from[codes - 1].kind = x.kind;
      continue;
    }
    code_from[codes++] = {x.from, x.to, x.kind};
  }
  xrefs = {};
  // The other direction: the same entries with their ends swapped.
  const auto by_key = [](const detail::XrefEntry& a, const detail::XrefEntry& b) {
    return std::tie(a.key, a.other) < std::tie(b.key, b.other);
  };
  for (auto [from, to, count] : {std::tuple{&db.code_from, &db.code_to, codes},
                                 std::tuple{&db.data_from, &db.data_to, datas}}) {
    const detail::XrefEntry* source = from == &db.code_from ? code_from : data_from;
    detail::XrefEntry* swapped = to->Refill(count);
    for (size_t i = 0; i < count; ++i)
      swapped[i] = {source[i].other, source[i].key, source[i].kind};
    std::sort(swapped, swapped + count, by_key);
    from->Seal(count);
    to->Seal(count);
  }
}

namespace {

uint64_t IndexStamp(const detail::State& db) {
  return std::max(
      {db.code_from.stamp(), db.code_to.stamp(), db.data_from.stamp(), db.data_to.stamp()});
}

}  // namespace

void RestoreXrefsWhenUsed(std::function<std::vector<Xref>()> load) {
  ClearXrefs();
  detail::State& db = Db();
  db.pending_xrefs = std::move(load);
  db.restored_stamp = detail::XrefIndex::NextStamp();
}

void detail::BuildPendingXrefs() {
  State& db = Db();
  // Taken out first: RestoreXrefs reaches the indexes, and load may not be
  // called twice.
  std::function<std::vector<Xref>()> load = std::move(db.pending_xrefs);
  db.pending_xrefs = nullptr;
  const uint64_t restored = db.restored_stamp;
  RestoreXrefs(load());
  db.restored_stamp = restored;
  db.built_stamp = IndexStamp(db);
}

uint64_t XrefsStamp() {
  const detail::State& db = Db();
  if (db.pending_xrefs) return db.restored_stamp;
  const uint64_t stamp = IndexStamp(db);
  // Built from a pending restore and not changed since: still those.
  return db.built_stamp != 0 && stamp == db.built_stamp ? db.restored_stamp : stamp;
}

void ClearXrefs() {
  detail::State& db = Db();
  db.pending_xrefs = nullptr;
  db.built_stamp = 0;
  db.code_from.clear();
  db.code_to.clear();
  db.data_from.clear();
  db.data_to.clear();
}

}  // namespace dravhost

using dravhost::XrefKind;
using dravhost::detail::Xrefs;

ea_t get_first_cref_from(ea_t from) {
  return dravhost::detail::FirstOf(Xrefs().code_from, from);
}

ea_t get_next_cref_from(ea_t from, ea_t current) {
  return dravhost::detail::NextOf(Xrefs().code_from, from, current);
}

ea_t get_first_fcref_from(ea_t from) {
  for (const dravhost::detail::XrefEntry& e : Xrefs().code_from.Of(from)) {
    if (e.kind != XrefKind::Flow) return e.other;
  }
  return BADADDR;
}

ea_t get_first_cref_to(ea_t to) {
  return dravhost::detail::FirstOf(Xrefs().code_to, to);
}

ea_t get_next_cref_to(ea_t to, ea_t current) {
  return dravhost::detail::NextOf(Xrefs().code_to, to, current);
}

ea_t get_first_dref_to(ea_t to) {
  std::span<const dravhost::detail::XrefEntry> refs = Xrefs().data_to.Of(to);
  return refs.empty() ? BADADDR : refs.front().other;
}
