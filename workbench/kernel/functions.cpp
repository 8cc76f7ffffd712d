// The function table the initial analysis builds.
#include <cstdio>

#include "dravhost/database.h"
#include "kernel_state.h"

namespace dravhost {

const std::map<ea_t, ea_t>& Functions() {
  return detail::Db().functions;
}

// The last function starting at or before ea is the one before upper_bound's result, and it counts
// only while ea < end; with {0x401000: 0x401050}, ea 0x401050 gives nullopt, since end is
// exclusive.
std::optional<Function> FunctionAt(ea_t ea) {
  const auto& functions = detail::Db().functions;
  auto it = functions.upper_bound(ea);
  if (it == functions.begin()) return std::nullopt;
  --it;
  if (ea >= it->second) return std::nullopt;
  return Function{it->first, it->second};
}

std::string FunctionName(ea_t start) {
  std::string name = GetName(start);
  if (!name.empty()) return name;
  char buf[24];
  std::snprintf(buf, sizeof buf, "sub_%X", start);
  return buf;
}

void AddFunction(ea_t start, ea_t end) {
  // A range with end <= start is ignored, and adding a start again replaces its end.
  if (end > start) detail::Db().functions[start] = end;
}

}  // namespace dravhost
