// callui: the host's user-interface requests, routed to the UserInterface.
//
// Requests that carry text pass a format and a va_list*; the text is
// formatted here, without a length limit, and the UI gets finished strings.
#include "host/callui.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "dravhost/ui.h"
#include "host/kernel.h"

#include "form_request.h"

namespace dravhost {
namespace {

UserInterface* g_ui = nullptr;

// Messages come once per match, and once per trial in debug mode: a text
// that fits the buffer on the stack is formatted once, a longer one again.
// Into text, whose memory is used again (see ui_msg).
void Format(const char* format, va_list* va, std::string* text) {
  text->clear();
  if (!format || !va) return;
  if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
    // A finished line passed as text (the module's found lines, one per
    // match): copied as vsnprintf would, without reading a format.
    va_list copy;
    va_copy(copy, *va);
    const char* line = va_arg(copy, const char*);
    va_end(copy);
    if (line) {
      const size_t length = std::strlen(line);
      if (length <= static_cast<size_t>(INT_MAX)) {
        text->assign(line, length);
        return;
      }
    }
  }
  char buffer[512];
  va_list copy;
  va_copy(copy, *va);
  int length = vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (length <= 0) return;
  if (static_cast<size_t>(length) < sizeof buffer) {
    text->assign(buffer, static_cast<size_t>(length));
    return;
  }
  text->resize(static_cast<size_t>(length));
  vsnprintf(text->data(), text->size() + 1, format, *va);
}

std::string Format(const char* format, va_list* va) {
  std::string text;
  Format(format, va, &text);
  return text;
}

// Adds a line to the output window: format with its arguments, or a
// finished line when line is set. Returns the length of the text.
callui_t Say(UserInterface* ui, const char* format, va_list* va, const char* line) {
  // A range run says hundreds of thousands of lines: one buffer takes
  // them in turn instead of a new string each. A message said while
  // the UI shows one finds the buffer taken and makes its own.
  thread_local std::string spare;
  std::string text = std::move(spare);
  if (line)
    text.assign(line);
  else
    Format(format, va, &text);
  if (ui) ui->Message(text);
  const auto length = static_cast<callui_t>(text.size());
  spare = std::move(text);
  return length;
}

}  // namespace

void SetUserInterface(UserInterface* ui) {
  g_ui = ui;
}
UserInterface* GetUserInterface() {
  return g_ui;
}

}  // namespace dravhost

callui_t callui(int what, ...) {
  using namespace dravhost;
  UserInterface* ui = GetUserInterface();
  va_list args;
  va_start(args, what);
  callui_t result = 0;
  switch (what) {
    case ui_msg: {
      const char* format = va_arg(args, const char*);
      va_list* va = va_arg(args, va_list*);
      result = Say(ui, format, va, nullptr);
      break;
    }
    case ui_mbox: {
      int kind = va_arg(args, int);
      if (kind == mbox_hide) {
        if (ui) ui->HideWaitBox();
        result = 1;
      } else if (kind == mbox_warning || kind == mbox_wait) {
        const char* format = va_arg(args, const char*);
        va_list* va = va_arg(args, va_list*);
        std::string text = Format(format, va);
        if (ui && kind == mbox_warning) ui->Warning(text);
        if (ui && kind == mbox_wait) ui->ShowWaitBox(text);
        result = 1;
      }
      break;
    }
    case ui_readsel: {
      ea_t* start = va_arg(args, ea_t*);
      ea_t* end = va_arg(args, ea_t*);
      ea_t s = 0, e = 0;
      if (ui && ui->ReadSelection(&s, &e)) {
        if (start) *start = s;
        if (end) *end = e;
        result = 1;
      }
      break;
    }
    case ui_screenea: {
      ea_t* ea = va_arg(args, ea_t*);
      if (ea) *ea = ui ? ui->CurrentAddress() : 0;
      result = 1;
      break;
    }
    case ui_wasbreak:
      result = ui && ui->WasCancelled() ? 1 : 0;
      break;
    case ui_wasbreak_n: {
      long count = va_arg(args, long);
      if (count <= 0) break;
      result = ui ? ui->PollCancel(count) : count;
      break;
    }
    case ui_wasbreak_n_msg: {
      long count = va_arg(args, long);
      const char* line = va_arg(args, const char*);
      if (count <= 0) break;
      result = ui ? ui->PollCancel(count) : count;
      if (result == count && line) Say(ui, nullptr, nullptr, line);
      break;
    }
    case ui_form: {
      const char* form = va_arg(args, const char*);
      va_list* va = va_arg(args, va_list*);
      if (ui && form && va) result = AskFormRequest(form, va);
      break;
    }
    default:
      break;
  }
  va_end(args);
  return result;
}
