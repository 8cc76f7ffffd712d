// The hash library, loaded when the program first hashes a file.
//
// Only loading a binary afresh (and a full check) hashes its input: a
// command that opens a saved database takes the input by its file stamp and
// hashes nothing. Linked, nettle was loaded and relocated at every start all
// the same. So the program defines the three functions of nettle's API that
// it calls, each passing the call on to the library, which the first of
// them opens; with --as-needed the library drops out of the list loaded at
// start. Like the rest of the program's libraries, nettle is a part of it:
// without it the program ends as the dynamic loader would have at start.
#include <dlfcn.h>
#include <nettle/sha2.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Library {
  decltype(&nettle_sha256_init) init;
  decltype(&nettle_sha256_update) update;
  decltype(&nettle_sha256_digest) digest;
};

[[noreturn]] void CannotLoad(const char* why) {
  std::fprintf(stderr, "dravlen: cannot load %s: %s\n", DRAVLEN_NETTLE_LIBRARY, why);
  std::_Exit(127);
}

template <typename F>
void Find(void* handle, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(handle, name));
  if (*function == nullptr) CannotLoad(name);
}

Library Load() {
  void* handle = dlopen(DRAVLEN_NETTLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    CannotLoad(why ? why : "cannot be opened");
  }
  Library l{};
  Find(handle, "nettle_sha256_init", &l.init);
  Find(handle, "nettle_sha256_update", &l.update);
  Find(handle, "nettle_sha256_digest", &l.digest);
  return l;
}

// The library, opened by the first call.
const Library& Nettle() {
  static const Library library = Load();
  return library;
}

}  // namespace

extern "C" {

void nettle_sha256_init(struct sha256_ctx* ctx) {
  Nettle().init(ctx);
}

void nettle_sha256_update(struct sha256_ctx* ctx, size_t length, const uint8_t* data) {
  Nettle().update(ctx, length, data);
}

void nettle_sha256_digest(struct sha256_ctx* ctx, size_t length, uint8_t* digest) {
  Nettle().digest(ctx, length, digest);
}

}  // extern "C"
