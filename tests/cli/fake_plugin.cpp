// A stand-in plug-in module for the command-line tests. It is built several
// times with different records (interface version, flags, init answer) and
// speaks to the host the way the real module does: through callui and the
// kernel operations. Its form drives what it does, so the tests steer it with
// --answer:
//   Patch           writes the Note's characters at the Start address
//   Interrupt       raises SIGINT once while its wait box is up
//   Interrupt twice raises SIGINT twice (the second one ends the host)
//   Throw           throws from the run entry
//   Block           makes a folder "blocked" in the current folder, where a
//                   file the host writes after the run may then be named
#include <signal.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/callui.h"
#include "host/kernel.h"
#include "host/plugin.h"

#ifndef FAKE_VERSION
#define FAKE_VERSION IDP_INTERFACE_VERSION
#endif
#ifndef FAKE_FLAGS
#define FAKE_FLAGS PLUGIN_UNL
#endif
#ifndef FAKE_INIT
#define FAKE_INIT PLUGIN_OK
#endif
#ifndef FAKE_NAME
#define FAKE_NAME "Probe"
#endif
#ifndef FAKE_HOTKEY
#define FAKE_HOTKEY "Alt-p"
#endif

namespace {

// Counts the runs since the module was loaded: a module that the host
// unloads after each run always reports run 1.
int runs_since_load = 0;

void Msg(const char* format, ...) {
  va_list va;
  va_start(va, format);
  callui(ui_msg, format, &va);
  va_end(va);
}

void Box(int kind, const char* format, ...) {
  va_list va;
  va_start(va, format);
  callui(ui_mbox, kind, format, &va);
  va_end(va);
}

int Ask(const char* form, ...) {
  va_list va;
  va_start(va, form);
  const int answer = static_cast<int>(callui(ui_form, form, &va));
  va_end(va);
  return answer;
}

bool Cancelled() {
  return callui(ui_wasbreak) != 0;
}

const char kForm[] =
    "STARTITEM 0\n"
    "Probe\n"
    "<#First mode#Alpha:R><#Second mode#Beta:R>>\n"
    "<#Write the note at the start address#Patch:C><#Press Ctrl-C once#Interrupt:C>"
    "<#Press Ctrl-C twice#Interrupt twice:C><#Throw from the run entry#Throw:C>"
    "<#Make the folder blocked#Block:C>>\n"
    "<~S~tart address:$:32:16::>\n"
    "<~N~ote:A:64:16::>\n";

#ifdef FAKE_GOODBYE
// A module the host keeps loaded after its run is destroyed when the program
// ends; this one then appends "goodbye" to the file DRAVLEN_FAKE_GOODBYE
// names (not when a listing of the modules unloads it unrun).
struct Goodbye {
  ~Goodbye() {
    const char* path = getenv("DRAVLEN_FAKE_GOODBYE");
    if (path == nullptr || runs_since_load == 0) return;
    if (FILE* file = fopen(path, "a")) {
      fputs("goodbye\n", file);
      fclose(file);
    }
  }
} goodbye;
#endif

int Init() {
  return FAKE_INIT;
}

void Term() {
  Msg("term\n");
}

void Run(int argument) {
  ++runs_since_load;
  Msg("run %d argument %d\n", runs_since_load, argument);
  Msg("100%% %s", "kept");  // no line end: the next message continues the line
  Msg("\n");
  Box(mbox_warning, "careful: %X\n", 0xBEEFu);

  ea_t start = 0, end = 0, here = 0;
  const bool selected = callui(ui_readsel, &start, &end) != 0;
  callui(ui_screenea, &here);
  Msg("selection %d %X %X cursor %X\n", selected ? 1 : 0, start, end, here);

  int16_t mode = 1;
  uint16_t checks = 0;
  ea_t address = here;
  char note[65] = "note";
  if (!Ask(kForm, &mode, &checks, &address, note)) {
    Msg("form cancelled\n");
    return;
  }
  Msg("form %d %X %X %s\n", mode, checks, address, note);
  if (checks & 1) {
    for (size_t i = 0; note[i] != '\0'; ++i) put_byte(address + static_cast<ea_t>(i), note[i]);
  }
  Box(mbox_wait, "Probe: working...");
  Msg("cancelled %d\n", Cancelled() ? 1 : 0);
  if (checks & 2) raise(SIGINT);
  if (checks & 4) {
    raise(SIGINT);
    raise(SIGINT);
  }
  Msg("cancelled %d\n", Cancelled() ? 1 : 0);
  Box(mbox_hide, nullptr);
  Msg("after hide %d\n", Cancelled() ? 1 : 0);
  if (checks & 16) mkdir("blocked", 0755);
  if (checks & 8) throw std::runtime_error("probe failure");
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) plugin_t PLUGIN = {
    FAKE_VERSION,          FAKE_FLAGS, Init,      Term,        Run,
    "A probe of the host", "No help",  FAKE_NAME, FAKE_HOTKEY,
};
}
