// The module's voice: output window, warning box, wait box, form, debug log.
#pragma once

#include <cstddef>

namespace dravlen {

// printf-style; the format and its arguments go to the host unchanged.
void ShowMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowWaitBox(const char* format, ...) __attribute__((format(printf, 1, 2)));
void HideWaitBox();
bool IsCancelled();
// The further arguments are pointers to the fields, in the order of the form's
// controls. Returns 0 when the user cancelled.
int AskForm(const char* form, ...);

// Appends text (up to its terminating zero) to dravlen.log in the current
// folder. One open and close per call; every failure is silent.
void AppendToLog(const char* text);

// The debug-line rule: nothing unless DebugMode; with WriteLog the line is
// formatted into a buffer of kTextBufferSize bytes and appended to the log, otherwise the
// format and its arguments go to the output window.
void DebugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same rule for a line that is already formatted: it is appended to the
// log, or shown as plain text, never read as a format again (a per-cent sign
// that a pattern name brings in is printed unchanged).
void DebugText(const char* line);

}  // namespace dravlen
