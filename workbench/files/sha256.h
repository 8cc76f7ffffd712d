// SHA-256 (nettle's), fed piece by piece: the identity of input files, hashed
// while they are read, and the digests of the database's chunks.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wb::files {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

  Sha256() { sha256_init(&ctx_); }
  void Update(const void* data, size_t size) {
    sha256_update(&ctx_, size, static_cast<const uint8_t*>(data));
  }
  // The digest of everything so far; the hash starts again afterwards.
  Digest Finish() {
    Digest out;
    sha256_digest(&ctx_, out.size(), out.data());
    return out;
  }
  // Finish() as 64 lower-case hex digits.
  std::string FinishHex();

 private:
  sha256_ctx ctx_;
};

}  // namespace wb::files
