#include "shell/driver.h"

#include <memory>
#include <vector>

#include "engine/limits.h"
#include "engine/matcher.h"
#include "engine/var_map.h"
#include "engine/writer.h"
#include "rules/rule_base.h"
#include "shell/messages.h"
#include "shell/options.h"

int32_t TrialDepth = 0;

namespace {

// One VarMap per nesting level, kept for the run: a trial's map is emptied,
// not made anew, so the nested trials' frames stay small and a trial that
// fails on its first byte allocates nothing.
std::vector<std::unique_ptr<VarMap>> g_varMaps;

VarMap& VarMapForLevel(int32_t level) {
  if (static_cast<size_t>(level) >= g_varMaps.size())
    g_varMaps.resize(static_cast<size_t>(level) + 1);
  auto& slot = g_varMaps[static_cast<size_t>(level)];
  if (!slot) slot = std::make_unique<VarMap>();
  slot->Clear();
  return *slot;
}

// Takes the 1 back from TrialDepth on every way out of a trial, a failure
// that the driver's handler catches included.
class DepthGuard {
 public:
  DepthGuard() { ++TrialDepth; }
  ~DepthGuard() { --TrialDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

char g_line[kTextBufferSize];

// Whether the address lies in code: its own class, or for a tail byte that of
// the item that holds it.
bool InCode(ea_t address) {
  flags_t cls = get_flags_ex(address, 0) & MS_CLS;
  if (cls == FF_TAIL) {
    ea_t head = (get_flags_ex(address, 1) & MS_CLS) == FF_TAIL ? prev_not_tail(address) : address;
    cls = get_flags_ex(head, 0) & MS_CLS;
  }
  return cls == FF_CODE;
}

void TryingLine(const CPattern& pattern, ea_t address) {
  if (!SwitchSet(DebugMode)) return;
  qsnprintf(g_line, sizeof g_line, "Trying pattern %s at %X\n", pattern.NameText().c_str(),
            address);
  // The finished line is text, never a format: a "%" in a name stays as it is.
  if (SwitchSet(WriteLog))
    AppendToLog(g_line);
  else
    ShowMessage("%s", g_line);
}

}  // namespace

bool CleanAddress(ea_t address) {
  bool result = false;
  try {
    if (SwitchSet(SkipNonCode) && !InCode(address)) return false;
    if (IsCancelled()) {
      HideWaitBox();
      return false;
    }
    bool cancelled = false;
    PatternTable.ForEach([&](const std::string&, std::unique_ptr<CPattern>& pattern) {
      if (cancelled) return;
      if (IsCancelled()) {
        HideWaitBox();
        cancelled = true;
        return;
      }
      TryingLine(*pattern, address);
      if (TryPattern(address, *pattern) != BADADDR) {
        ShowMessage("Pattern %s found at %X\n", pattern->NameText().c_str(), address);
        result = true;
      }
    });
    if (cancelled) return false;
  } catch (...) {
    ShowMessage("Internal plugin error at: %X\n", address);
    return false;
  }
  return result;
}

ea_t TryPattern(ea_t address, const CPattern& pattern) {
  if (IsCancelled()) return BADADDR;
  if (TrialDepth > kMaxTrialDepth) {
    ShowMessage("Error: too deep recursion for pattern: %s\n", pattern.NameText().c_str());
    return BADADDR;
  }
  VarMap& vars = VarMapForLevel(TrialDepth);
  DepthGuard depth;
  const std::string& search = pattern.SearchText();
  if (search.empty()) return BADADDR;
  ea_t result = MatchPattern(address, search.c_str(), &vars);
  if (result == BADADDR) return BADADDR;
  const std::string& replace = pattern.ReplaceText();
  if (!replace.empty()) ReplacePattern(address, replace.c_str(), vars);
  return result;
}
