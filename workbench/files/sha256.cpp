/*
 * Renders the finished SHA-256 digest as lower-case hex, two digits per byte, high nibble first.
 */
#include "files/sha256.h"

namespace wb::files {

std::string Sha256::FinishHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * SHA256_DIGEST_SIZE);
  for (uint8_t b : Finish()) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

}  // namespace wb::files
