// The host's user-interface request entry and the request codes the module uses.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "host/kernel.h"

// Requests that carry a format and its arguments pass the format and a
// pointer to a va_list (va_list*), so the list crosses the variadic entry on
// every platform.

// What callui answers: a boolean, a count or a pointer, as the request says.
using callui_t = intptr_t;

enum ui_request : int {
  ui_readsel = 8,    // (ea_t* start, ea_t* end) -> true when a selection exists
  ui_screenea = 10,  // (ea_t* ea) -> the current address written
  ui_mbox = 21,      // (int kind, const char* format, va_list* va)
  ui_msg = 23,       // (const char* format, va_list* va) -> text added to the output window
  ui_form = 26,      // (const char* form, va_list* va) -> non-zero when confirmed
  ui_wasbreak = 29,  // () -> true when the user pressed Cancel
  // Dravlen's own request, not the host's: (long count) -> makes up to count
  // Cancel polls, each as request 29 would, and stops at the first that
  // answers true; returns count when none did, or -k when the k-th did. A
  // host that does not know it answers 0, and the module then polls one by
  // one. Lets the cleaning driver make the polls of trials it skipped in one
  // request with the same effect on the user interface.
  ui_wasbreak_n = 1029,
  // Dravlen's own request: (long count, const char* text) -> the polls of
  // request 1029, and when none of them answered true, text added to the
  // output window as request 23 adds it with the format "%s"; answers as
  // request 1029 (text is not added when it answers -k). A host that does
  // not know it answers 0, and the module then makes the polls with request
  // 1029 and the text with request 23. Lets the cleaning driver show a match
  // in one request with the polls owed before it.
  ui_wasbreak_n_msg = 1030,
};

// Kinds of request 21.
enum mbox_kind : int {
  mbox_warning = 2,  // warning box with the formatted text
  mbox_wait = 9,     // wait box shown with the formatted text
  mbox_hide = 10,    // wait box hidden; no text
};

HOST_API callui_t callui(int what, ...);
