// Names of addresses, kept both ways: address -> name in an ordered map (the
// listing and the store walk it in address order) and name -> address in a
// hash index, so that a name typed on the command line is found at once.
#include "dravhost/names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dravhost/database.h"
#include "host/kernel.h"
#include "kernel_state.h"
#include "text/hex.h"

namespace dravhost {
namespace {

bool SetNameChecked(ea_t ea, std::string name, int flags) {
  detail::State& db = detail::Db();
  if (!detail::FindSegment(ea)) return false;
  auto old = db.names.find(ea);
  if (old != db.names.end() && old->second == name) return true;
  if (!name.empty()) {
    auto user = db.name_index.find(name);
    if (user != db.name_index.end()) {
      if (!(flags & SN_FORCE)) return false;
      std::string unique;
      for (unsigned suffix = 1;; ++suffix) {
        unique = name + "_" + std::to_string(suffix);
        if (db.name_index.count(unique) == 0) break;
      }
      name = std::move(unique);
    }
  }
  if (old != db.names.end()) {
    db.name_index.erase(old->second);
    db.names.erase(old);
  }
  if (name.empty()) return true;
  db.name_index.emplace(name, ea);
  db.names.emplace(ea, std::move(name));
  return true;
}

// The dummy name of an address that code refers to, as listings show it.
std::string DummyName(ea_t ea) {
  bool jumped = false, called = false;
  for (const Xref& x : XrefsTo(ea)) {
    called = called || x.kind == XrefKind::Call;
    jumped = jumped || x.kind == XrefKind::JumpNear || x.kind == XrefKind::JumpCond;
  }
  if (!called && !jumped) return {};
  char text[24];
  std::snprintf(text, sizeof text, "%s_%X", called ? "sub" : "loc", ea);
  return text;
}

char* CopyOut(const std::string& name, char* buf, size_t bufsize) {
  if (name.empty() || buf == nullptr || bufsize == 0) return nullptr;
  qstrncpy(buf, name.c_str(), bufsize);
  return buf;
}

}  // namespace

bool SetName(ea_t ea, const std::string& name) {
  return SetNameChecked(ea, name, 0);
}

std::string GetName(ea_t ea) {
  const auto& names = detail::Db().names;
  auto it = names.find(ea);
  return it == names.end() ? std::string() : it->second;
}

const std::map<ea_t, std::string>& Names() {
  return detail::Db().names;
}

}  // namespace dravhost

bool set_name(ea_t ea, const char* name, int flags) {
  return dravhost::SetNameChecked(ea, name ? name : "", flags);
}

char* get_true_name(ea_t /*from*/, ea_t ea, char* buf, size_t bufsize) {
  return dravhost::CopyOut(dravhost::GetName(ea), buf, bufsize);
}

char* get_name(ea_t /*from*/, ea_t ea, char* buf, size_t bufsize) {
  std::string name = dravhost::GetName(ea);
  if (name.empty()) name = dravhost::DummyName(ea);
  return dravhost::CopyOut(name, buf, bufsize);
}

ea_t get_name_ea(ea_t /*from*/, const char* name) {
  if (name == nullptr) return BADADDR;
  const auto& index = dravhost::detail::Db().name_index;
  if (auto it = index.find(name); it != index.end()) return it->second;
  // "sub_" or "loc_" and the address in upper-case hex, as get_name makes it.
  if (std::strncmp(name, "sub_", 4) != 0 && std::strncmp(name, "loc_", 4) != 0) return BADADDR;
  const char* digits = name + 4;
  const size_t count = std::strlen(digits);
  const auto value = count <= 8 ? wb::ParseHex({digits, count}) : std::nullopt;
  if (!value) return BADADDR;
  const ea_t ea = static_cast<ea_t>(*value);
  return dravhost::detail::FindSegment(ea) ? ea : BADADDR;
}
