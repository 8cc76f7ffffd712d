// The scanner library, loaded when patterns are first compiled.
//
// The rule checker (libdravrulecheck.so, rule_checker_module.h) carries a
// copy of the module's engine, and with it the engine's use of Hyperscan.
// Linked, Hyperscan was loaded and relocated (10 MB, 3,500 relocations)
// whenever the checker was, though checking a rule file scans nothing. So
// the checker defines the functions of Hyperscan's API that the engine
// calls, each passing the call on to the library, which the first of them
// opens; with -Wl,--as-needed the library then drops out of the checker's
// list of libraries. (The module, loaded as a plug-in, links Hyperscan
// itself.) Without the library hs_valid_platform fails, and the engine uses
// its own scan, as on a processor Hyperscan does not support.
#include <hs/hs.h>

#include <mutex>

#include "files/shared_library.h"

namespace {

struct Library {
  bool loaded = false;
  hs_error_t (*valid_platform)() = nullptr;
  hs_error_t (*compile_multi)(const char* const*, const unsigned*, const unsigned*, unsigned,
                              unsigned, const hs_platform_info_t*, hs_database_t**,
                              hs_compile_error_t**) = nullptr;
  hs_error_t (*free_compile_error)(hs_compile_error_t*) = nullptr;
  hs_error_t (*alloc_scratch)(const hs_database_t*, hs_scratch_t**) = nullptr;
  hs_error_t (*free_scratch)(hs_scratch_t*) = nullptr;
  hs_error_t (*free_database)(hs_database_t*) = nullptr;
  hs_error_t (*scan)(const hs_database_t*, const char*, unsigned, unsigned, hs_scratch_t*,
                     match_event_handler, void*) = nullptr;
};

// The library, opened by the first call; every function is found or none is
// used.
const Library& Hyperscan() {
  static Library library;
  static std::once_flag once;
  std::call_once(once, [] {
    wb::files::SharedLibrary found(DRAVLEN_HYPERSCAN_LIBRARY);
    Library& l = library;
    found.Find("hs_valid_platform", &l.valid_platform);
    found.Find("hs_compile_multi", &l.compile_multi);
    found.Find("hs_free_compile_error", &l.free_compile_error);
    found.Find("hs_alloc_scratch", &l.alloc_scratch);
    found.Find("hs_free_scratch", &l.free_scratch);
    found.Find("hs_free_database", &l.free_database);
    found.Find("hs_scan", &l.scan);
    l.loaded = found.ok();
  });
  return library;
}

}  // namespace

extern "C" {

// Asked before anything is compiled: the only way in when the library is
// missing.
hs_error_t HS_CDECL hs_valid_platform(void) {
  const Library& library = Hyperscan();
  return library.loaded ? library.valid_platform() : HS_ARCH_ERROR;
}

hs_error_t HS_CDECL hs_compile_multi(const char* const* expressions, const unsigned* flags,
                                     const unsigned* ids, unsigned elements, unsigned mode,
                                     const hs_platform_info_t* platform, hs_database_t** db,
                                     hs_compile_error_t** error) {
  const Library& library = Hyperscan();
  if (!library.loaded) {
    *db = nullptr;
    *error = nullptr;
    return HS_ARCH_ERROR;
  }
  return library.compile_multi(expressions, flags, ids, elements, mode, platform, db, error);
}

// The free functions take null (nothing was made) also without the library.
hs_error_t HS_CDECL hs_free_compile_error(hs_compile_error_t* error) {
  return error ? Hyperscan().free_compile_error(error) : HS_SUCCESS;
}

hs_error_t HS_CDECL hs_alloc_scratch(const hs_database_t* db, hs_scratch_t** scratch) {
  return Hyperscan().alloc_scratch(db, scratch);
}

hs_error_t HS_CDECL hs_free_scratch(hs_scratch_t* scratch) {
  return scratch ? Hyperscan().free_scratch(scratch) : HS_SUCCESS;
}

hs_error_t HS_CDECL hs_free_database(hs_database_t* db) {
  return db ? Hyperscan().free_database(db) : HS_SUCCESS;
}

hs_error_t HS_CDECL hs_scan(const hs_database_t* db, const char* data, unsigned length,
                            unsigned flags, hs_scratch_t* scratch, match_event_handler on_event,
                            void* context) {
  return Hyperscan().scan(db, data, length, flags, scratch, on_event, context);
}

}  // extern "C"
