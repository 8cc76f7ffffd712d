// The run command. Every run reads the rule file again, asks the options form,
// works in the chosen mode and empties the rule base and the rebuild maps
// before it returns. Nothing thrown may reach the host: a failure outside the
// cleaning driver's own handler ends the run with a message instead.
#include "shell/run.h"

#include <cstring>
#include <new>

#include "engine/cleaner.h"
#include "engine/run_state.h"
#include "host/callui.h"
#include "host/kernel.h"
#include "output/limits.h"
#include "output/messages.h"
#include "output/options.h"
#include "output/options_form.h"
#include "output/texts.h"
#include "rebuild/graph.h"
#include "rebuild/listing.h"
#include "rules/loader.h"
#include "rules/rule_base.h"

namespace dravlen {

namespace {

constexpr char kRuleFile[] = "/plugins/dravlen.xml";

// The installation folder followed by kRuleFile. False when that does not fit
// the buffer: a shortened path could name some other file, so it is not used.
bool BuildRulePath(char (&path)[kRulePathSize]) {
  const char* folder = idadir(nullptr);
  if (folder == nullptr) return false;
  if (std::strlen(folder) + std::strlen(kRuleFile) >= kRulePathSize) return false;
  qstrncpy(path, folder, kRulePathSize);
  qstrncat(path, kRuleFile, kRulePathSize);
  return true;
}

void Work(const RunOptions& options) {
  switch (options.Mode) {
    case CleanAtAddress:
      ShowMessage(CleanAddress(options.Start) ? texts::kSucceeded : texts::kFailed);
      break;
    case CleanRange:
      // Every byte address, inside instructions too; End itself is not cleaned.
      CleanAddressRange(options.Start, options.End);
      break;
    case RebuildToFile:
      ShowMessage(RebuildCode(options.Start, options.OutputFile) ? texts::kSucceeded
                                                                 : texts::kFailed);
      break;
    default:
      break;
  }
}

// The run proper. waitShown tells the caller's handler whether the wait box
// is up when something is thrown.
void Run(bool& waitShown) {
  RunScope state;
  ShowMessage(texts::kCleaningCode);
  ShowMessage(texts::kParsingRules);

  char path[kRulePathSize];
  if (!BuildRulePath(path) || !LoadRuleDocument(path)) {
    ShowWarning(texts::kCannotOpenRules);
    return;
  }
  // The rule base keeps what came before a duplicate; the module is unloaded
  // after the run, and the next LoadRules starts empty anyway.
  if (!LoadRules()) {
    ShowMessage(texts::kParsingError);
    return;
  }

  RunOptions options;
  if (!callui(ui_readsel, &options.Start, &options.End)) {
    callui(ui_screenea, &options.Start);
    callui(ui_screenea, &options.End);
  }
  options.Mode = CleanRange;
  std::memset(options.OutputFile, 0, sizeof options.OutputFile);

  if (AskForm(OptionsForm, &options.Mode, &Switches, &options.Start, &options.End,
              options.OutputFile) != 0) {
    ShowWaitBox(texts::kWorking);
    waitShown = true;
    Work(options);
    // Sent even when a cancel has already hidden the box.
    HideWaitBox();
    waitShown = false;
  }

  FreeRules();
  ClearRebuildMaps();
}

// Ends a run that something threw out of: the box goes, the rule base and the
// maps are emptied, and the failure is named. Reporting may itself fail when
// memory is gone; the host must not see that either.
void EndFailedRun(bool waitShown, const char* message) noexcept {
  try {
    if (waitShown) HideWaitBox();
    ShowMessage("%s", message);
  } catch (...) {
  }
  FreeRules();
  ClearRebuildMaps();
}

}  // namespace

void PluginRun(int /*arg*/) {
  bool waitShown = false;
  try {
    Run(waitShown);
  } catch (const std::bad_alloc&) {
    EndFailedRun(waitShown, texts::kOutOfMemory);
  } catch (...) {
    EndFailedRun(waitShown, texts::kInternalError);
  }
}

}  // namespace dravlen
