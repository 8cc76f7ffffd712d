/*
 * Reads a Dravlen run from the outside. ReadFormChoice turns the form's confirmed answers into a
 * mode and its fields. IsFoundMessage recognises a pattern hit line. RunObserver counts or flags
 * the module's known output-window lines and warning boxes, and those tallies decide the run's
 * exit status.
 */
#include "run_report.h"

#include "addresses.h"

namespace cli {
namespace {

// The module's texts that the workbench acts on, exactly as it shows them.
constexpr const char kCannotOpen[] = "Cannot open dravlen.xml\n";
// Messages are matched against these whole, line end included, so a different wording or a missing
// newline is simply not recognised.
constexpr const char kParsingError[] = "Parsing error!\n";
constexpr const char kSyntaxError[] = "Syntax error!\n";
constexpr const char kInternalError[] = "Internal plugin error";
constexpr const char kSkipJumpFailed[] = "SkipJump failed!";
constexpr const char kFoundPrefix[] = "Pattern ";
constexpr const char kFoundAt[] = " found at ";

bool StartsWith(const std::string& text, const char* prefix) {
  // An rfind starting at position 0 can only match at the very start, so this is a prefix test
  // that never scans the rest of the text.
  return text.rfind(prefix, 0) == 0;
}

// The answer's value after "LABEL=", if the answer has that label.
std::optional<std::string> ValueOf(const std::string& answer, const std::string& label) {
  // The label must be followed at once by '='. "File name=" yields an empty value, while "File
  // name" alone or "File names=x" yield none.
  if (answer.size() <= label.size() || answer.compare(0, label.size(), label) != 0 ||
      answer[label.size()] != '=') {
    return std::nullopt;
  }
  return answer.substr(label.size() + 1);
}

}  // namespace

FormChoice ReadFormChoice(const std::vector<std::string>& answers) {
  FormChoice choice;
  // Answers are read in order, so a later mode or field overrides an earlier one.
  for (const std::string& answer : answers) {
    if (answer == "At current address") choice.mode = FormChoice::Mode::AtAddress;
    if (answer == "At range") choice.mode = FormChoice::Mode::Range;
    if (answer == "Rebuild code") choice.mode = FormChoice::Mode::Rebuild;
    if (auto value = ValueOf(answer, "Starting address")) choice.start = ParseAddress(*value);
    if (auto value = ValueOf(answer, "Ending address")) choice.end = ParseAddress(*value);
    if (auto value = ValueOf(answer, "File name")) choice.file_name = *value;
  }
  return choice;
}

bool IsFoundMessage(const std::string& text) {
  // An empty text fails the prefix test first, so back() is never reached on it.
  if (!StartsWith(text, kFoundPrefix) || text.back() != '\n') return false;
  const size_t at = text.rfind(kFoundAt);
  // The last " found at " must start after the prefix. "Pattern found at 401000\n" is rejected
  // because there the match begins at 7, inside the prefix, which ends at 8.
  return at != std::string::npos && at >= sizeof kFoundPrefix - 1;
}

void RunObserver::OnMessage(const std::string& text) {
  if (text == kParsingError) {
    parsing_error_ = true;
  } else if (text == kSyntaxError) {
    ++syntax_errors_;
  } else if (StartsWith(text, kInternalError)) {
    ++internal_errors_;
  } else if (text == "succeeded\n" || text == "failed\n") {
    // Each result line replaces the last one, so the final verdict wins.
    result_ = text.substr(0, text.size() - 1);
  }
}

void RunObserver::OnWarning(const std::string& text) {
  if (text == kCannotOpen) rules_not_loaded_ = true;
  if (text == kSkipJumpFailed) skip_jump_failed_ = true;
}

}  // namespace cli
