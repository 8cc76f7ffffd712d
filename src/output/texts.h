// Every text the module shows, exactly as users and their scripts see it: the
// output window's messages, the boxes and the debug lines. The printf-style
// ones carry their own final "\n"; addresses are "%X", only the syntax-error
// details "0x%X".
#pragma once

namespace dravlen::texts {

// ---- the run command ---------------------------------------------------------
inline constexpr char kCleaningCode[] = "Cleaning code\n";
inline constexpr char kParsingRules[] = "Parsing configuration file\n";
inline constexpr char kCannotOpenRules[] = "Cannot open dravlen.xml\n";  // a warning box
inline constexpr char kParsingError[] = "Parsing error!\n";
inline constexpr char kWorking[] = "Dravlen: working...";  // the wait box
inline constexpr char kSucceeded[] = "succeeded\n";
inline constexpr char kFailed[] = "failed\n";
inline constexpr char kOutOfMemory[] = "Internal plugin error: out of memory\n";
inline constexpr char kInternalError[] = "Internal plugin error\n";

// ---- the rule file -----------------------------------------------------------
inline constexpr char kDuplicateGroup[] = "Duplicate group: %s\n";
inline constexpr char kDuplicatePattern[] = "Duplicate pattern: %s\n";

// ---- the cleaning driver -----------------------------------------------------
inline constexpr char kTryingPattern[] = "Trying pattern %s at %X\n";  // a debug line
inline constexpr char kPatternFound[] = "Pattern %s found at %X\n";
inline constexpr char kInternalErrorAt[] = "Internal plugin error at: %X\n";
inline constexpr char kTooDeepPattern[] = "Error: too deep recursion for pattern: %s\n";

// ---- the pattern engine ------------------------------------------------------
inline constexpr char kSyntaxError[] = "Syntax error!\n";
inline constexpr char kSearchSyntaxAt[] = "Search pattern: %s, Position: %d, Address: 0x%X\n";
inline constexpr char kReplaceSyntaxAt[] = "Replace pattern: %s, Position: %d, Address: 0x%X\n";
inline constexpr char kUnsupportedVarLength[] = "Unsupported length of var: %X\n";
inline constexpr char kUnsupportedExprLength[] = "Unsupported length of expression: %X\n";
inline constexpr char kTooDeepGroups[] = "Error: too deep recursion for group skipping\n";
inline constexpr char kPatternNotFound[] = "Pattern %s not found\n";  // a warning box
inline constexpr char kGroupNotFound[] = "Group %s not found\n";      // a warning box
inline constexpr char kShowResult[] = "Result=%X at Address=%X\n";
// The expression with the variables written in: a debug line of its own in
// the output window, three pieces in the log.
inline constexpr char kExprLine[] = "%s\n";
inline constexpr char kExprLogHead[] = "ExecuteExpr: ";
inline constexpr char kExprLogTail[] = "\n";
inline constexpr char kCompareResult[] = "CalcExprAndCompare Result=%X\n";  // debug lines
inline constexpr char kCheckResult[] = "CalcExprAndCheck Result=%X\n";
inline constexpr char kWriteResult[] = "CalcExprAndWrite Result=%X\n";
inline constexpr char kJumpTo[] = "Jump to: %X\n";

// ---- the code rebuilder ------------------------------------------------------
inline constexpr char kSkipJumpFailed[] = "SkipJump failed!";       // a warning box, no "\n"
inline constexpr char kGraphStart[] = "BuildGraph: start at %X\n";  // log lines
inline constexpr char kGraphAfterSkipJump[] = "BuildGraph: After SkipJump we at %X\n";

}  // namespace dravlen::texts
