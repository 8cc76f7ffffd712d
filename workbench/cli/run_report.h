// What a run of the Dravlen module said, as the workbench sees it from the
// outside: its output-window lines and warning boxes, and the form's
// confirmed answers. The module is not asked anything; the exit status, the
// summary after a range and the reasons for a failed rebuild are read from
// these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/kernel.h"

namespace cli {

// The mode and fields of the options form, from its confirmed answers
// ("At range", "Starting address=0x8049000", "File name=out.txt", ...).
struct FormChoice {
  enum class Mode { None, AtAddress, Range, Rebuild } mode = Mode::None;
  std::optional<ea_t> start, end;
  std::string file_name;
};
FormChoice ReadFormChoice(const std::vector<std::string>& answers);

// Whether text is the module's "Pattern %s found at %X\n".
bool IsFoundMessage(const std::string& text);

class RunObserver {
 public:
  void OnMessage(const std::string& text);
  void OnWarning(const std::string& text);

  bool rules_not_loaded() const { return rules_not_loaded_; }
  bool parsing_error() const { return parsing_error_; }
  uint64_t syntax_errors() const { return syntax_errors_; }
  uint64_t internal_errors() const { return internal_errors_; }
  bool skip_jump_failed() const { return skip_jump_failed_; }
  // The last "succeeded"/"failed" line, without its line end; empty if none.
  const std::string& result() const { return result_; }

 private:
  bool rules_not_loaded_ = false;
  bool parsing_error_ = false;
  uint64_t syntax_errors_ = 0;
  uint64_t internal_errors_ = 0;
  bool skip_jump_failed_ = false;
  std::string result_;
};

}  // namespace cli
