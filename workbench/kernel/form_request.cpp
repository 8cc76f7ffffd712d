// callui request 26: the host's form, filled from and written back to the
// caller's fields.
#include "form_request.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dravhost/forms.h"
#include "dravhost/ui.h"

using dravhost::Form;
using dravhost::FormControl;

callui_t AskFormRequest(const char* form_text, va_list* va) {
  dravhost::UserInterface* ui = dravhost::GetUserInterface();
  Form form;
  std::string error;
  if (form_text == nullptr || !dravhost::ParseForm(form_text, &form, &error)) {
    if (form_text == nullptr) error = "no form text";
    if (ui != nullptr) ui->Warning("Cannot show the form: " + error + "\n");
    return 0;
  }

  // The pointers, in control order. A null pointer leaves its control at the
  // default value and receives nothing back.
  std::vector<void*> fields;
  for (FormControl& control : form.controls) {
    void* field = nullptr;
    switch (control.kind) {
      case FormControl::Kind::RadioGroup: {
        auto* p = va_arg(*va, int16_t*);
        if (p != nullptr) control.radio = *p;
        field = p;
        break;
      }
      case FormControl::Kind::CheckGroup: {
        auto* p = va_arg(*va, uint16_t*);
        if (p != nullptr) control.checks = *p;
        field = p;
        break;
      }
      case FormControl::Kind::Address: {
        auto* p = va_arg(*va, ea_t*);
        if (p != nullptr) control.address = *p;
        field = p;
        break;
      }
      case FormControl::Kind::Text: {
        // The buffer holds max_length characters and the zero, so reading
        // stops there even when the caller left it unterminated.
        auto* p = va_arg(*va, char*);
        if (p != nullptr) control.text.assign(p, strnlen(p, control.max_length));
        field = p;
        break;
      }
    }
    fields.push_back(field);
  }

  if (ui == nullptr || !ui->AskForm(&form)) return 0;

  for (size_t i = 0; i < form.controls.size(); ++i) {
    const FormControl& control = form.controls[i];
    if (fields[i] == nullptr) continue;
    switch (control.kind) {
      case FormControl::Kind::RadioGroup:
        *static_cast<int16_t*>(fields[i]) = control.radio;
        break;
      case FormControl::Kind::CheckGroup:
        *static_cast<uint16_t*>(fields[i]) = control.checks;
        break;
      case FormControl::Kind::Address:
        *static_cast<ea_t*>(fields[i]) = control.address;
        break;
      case FormControl::Kind::Text: {
        size_t n = std::min(control.text.size(), static_cast<size_t>(control.max_length));
        char* p = static_cast<char*>(fields[i]);
        std::memcpy(p, control.text.data(), n);
        p[n] = '\0';
        break;
      }
    }
  }
  return 1;
}
