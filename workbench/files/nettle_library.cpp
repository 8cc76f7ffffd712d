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
#include <nettle/sha2.h>

#include "files/shared_library.h"

namespace {

struct Library {
  decltype(&nettle_sha256_init) init;
  decltype(&nettle_sha256_update) update;
  decltype(&nettle_sha256_digest) digest;
};

Library Load() {
  wb::files::SharedLibrary found(DRAVLEN_NETTLE_LIBRARY);
  Library l{};
  found.Find("nettle_sha256_init", &l.init);
  found.Find("nettle_sha256_update", &l.update);
  found.Find("nettle_sha256_digest", &l.digest);
  found.ExitUnlessOk();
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
