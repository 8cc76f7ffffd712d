// callui request 26: a form text and the caller's field pointers.
#pragma once

#include <cstdarg>

#include "host/callui.h"

// Parses form_text, reads the caller's values through the pointers in *va (in
// control order: int16_t* for a radio group, uint16_t* for a check-box group,
// ea_t* for an address, char* of max_length+1 bytes for a text), asks the user
// interface, and on confirmation writes every value back. Returns 1 when the
// form was confirmed, 0 when it was cancelled, could not be shown, or did not
// parse (the last with a warning); on 0 nothing is written.
callui_t AskFormRequest(const char* form_text, va_list* va);
