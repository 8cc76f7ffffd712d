// The emulator library, loaded when the first patch is verified.
//
// Unicorn is by far the largest library the program uses: 80,000
// relocations, resolved when the process starts, and every command paid for
// them (about 20 ms, more than the rest of the dynamic loading together),
// though only a verification emulates anything. So the program does not link
// it: the functions of its API that the emulator calls are defined here,
// each passing the call on to the library, which the first of them opens.
// Without the library uc_open fails, as it would without memory (the
// verifier says the emulator could not be started), and uc_strerror names
// the reason.
#include <unicorn/unicorn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "files/shared_library.h"

namespace {

struct Library {
  bool loaded = false;
  std::string error;
  uc_err (*open)(uc_arch, uc_mode, uc_engine**) = nullptr;
  uc_err (*close)(uc_engine*) = nullptr;
  const char* (*strerror)(uc_err) = nullptr;
  uc_err (*reg_write)(uc_engine*, int, const void*) = nullptr;
  uc_err (*reg_read)(uc_engine*, int, void*) = nullptr;
  uc_err (*reg_write_batch)(uc_engine*, int*, void* const*, int) = nullptr;
  uc_err (*reg_read_batch)(uc_engine*, int*, void**, int) = nullptr;
  uc_err (*mem_write)(uc_engine*, uint64_t, const void*, size_t) = nullptr;
  uc_err (*mem_read)(uc_engine*, uint64_t, void*, size_t) = nullptr;
  uc_err (*emu_start)(uc_engine*, uint64_t, uint64_t, uint64_t, size_t) = nullptr;
  uc_err (*emu_stop)(uc_engine*) = nullptr;
  uc_err (*hook_add)(uc_engine*, uc_hook*, int, void*, void*, uint64_t, uint64_t, ...) = nullptr;
  uc_err (*mem_map)(uc_engine*, uint64_t, size_t, uint32_t) = nullptr;
  uc_err (*context_alloc)(uc_engine*, uc_context**) = nullptr;
  uc_err (*context_save)(uc_engine*, uc_context*) = nullptr;
  uc_err (*context_restore)(uc_engine*, uc_context*) = nullptr;
  uc_err (*context_free)(uc_context*) = nullptr;
};

// The library, opened by the first call; every function is found or none is
// used.
const Library& Unicorn() {
  static Library library;
  static std::once_flag once;
  std::call_once(once, [] {
    wb::files::SharedLibrary found(DRAVLEN_UNICORN_LIBRARY);
    Library& l = library;
    found.Find("uc_open", &l.open);
    found.Find("uc_close", &l.close);
    found.Find("uc_strerror", &l.strerror);
    found.Find("uc_reg_write", &l.reg_write);
    found.Find("uc_reg_read", &l.reg_read);
    found.Find("uc_reg_write_batch", &l.reg_write_batch);
    found.Find("uc_reg_read_batch", &l.reg_read_batch);
    found.Find("uc_mem_write", &l.mem_write);
    found.Find("uc_mem_read", &l.mem_read);
    found.Find("uc_emu_start", &l.emu_start);
    found.Find("uc_emu_stop", &l.emu_stop);
    found.Find("uc_hook_add", &l.hook_add);
    found.Find("uc_mem_map", &l.mem_map);
    found.Find("uc_context_alloc", &l.context_alloc);
    found.Find("uc_context_save", &l.context_save);
    found.Find("uc_context_restore", &l.context_restore);
    found.Find("uc_context_free", &l.context_free);
    l.loaded = found.ok();
    l.error = found.error();
  });
  return library;
}

}  // namespace

extern "C" {

// The only way in: every other function takes what this one made.
uc_err uc_open(uc_arch arch, uc_mode mode, uc_engine** uc) {
  const Library& library = Unicorn();
  if (!library.loaded) return UC_ERR_RESOURCE;
  return library.open(arch, mode, uc);
}

const char* uc_strerror(uc_err code) {
  const Library& library = Unicorn();
  if (!library.loaded) return library.error.c_str();
  return library.strerror(code);
}

uc_err uc_close(uc_engine* uc) {
  return Unicorn().close(uc);
}

uc_err uc_reg_write(uc_engine* uc, int regid, const void* value) {
  return Unicorn().reg_write(uc, regid, value);
}

uc_err uc_reg_read(uc_engine* uc, int regid, void* value) {
  return Unicorn().reg_read(uc, regid, value);
}

uc_err uc_reg_write_batch(uc_engine* uc, int* regs, void* const* vals, int count) {
  return Unicorn().reg_write_batch(uc, regs, vals, count);
}

uc_err uc_reg_read_batch(uc_engine* uc, int* regs, void** vals, int count) {
  return Unicorn().reg_read_batch(uc, regs, vals, count);
}

uc_err uc_mem_write(uc_engine* uc, uint64_t address, const void* bytes, size_t size) {
  return Unicorn().mem_write(uc, address, bytes, size);
}

uc_err uc_mem_read(uc_engine* uc, uint64_t address, void* bytes, size_t size) {
  return Unicorn().mem_read(uc, address, bytes, size);
}

uc_err uc_emu_start(uc_engine* uc, uint64_t begin, uint64_t until, uint64_t timeout, size_t count) {
  return Unicorn().emu_start(uc, begin, until, timeout, count);
}

uc_err uc_emu_stop(uc_engine* uc) {
  return Unicorn().emu_stop(uc);
}

// An instruction hook names its instruction after end; no other hook takes
// more.
uc_err uc_hook_add(uc_engine* uc, uc_hook* hh, int type, void* callback, void* user_data,
                   uint64_t begin, uint64_t end, ...) {
  if (type == UC_HOOK_INSN) {
    va_list extra;
    va_start(extra, end);
    const int instruction = va_arg(extra, int);
    va_end(extra);
    return Unicorn().hook_add(uc, hh, type, callback, user_data, begin, end, instruction);
  }
  return Unicorn().hook_add(uc, hh, type, callback, user_data, begin, end);
}

uc_err uc_mem_map(uc_engine* uc, uint64_t address, size_t size, uint32_t perms) {
  return Unicorn().mem_map(uc, address, size, perms);
}

uc_err uc_context_alloc(uc_engine* uc, uc_context** context) {
  return Unicorn().context_alloc(uc, context);
}

uc_err uc_context_save(uc_engine* uc, uc_context* context) {
  return Unicorn().context_save(uc, context);
}

uc_err uc_context_restore(uc_engine* uc, uc_context* context) {
  return Unicorn().context_restore(uc, context);
}

uc_err uc_context_free(uc_context* context) {
  return Unicorn().context_free(context);
}

}  // extern "C"
