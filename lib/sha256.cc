// SPDX-License-Identifier: Apache-2.0
#include "lib/sha256.h"

#include <array>
#include <cstdint>

namespace dravelin {

// Streams bytes through one nettle hash context and spells the digest as hex; the constructor's
// init must come before any update.
Sha256::Sha256() { sha256_init(&context); }

void Sha256::update(std::string_view bytes) {
  sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

std::string Sha256::finish() {
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const uint8_t byte : digest) {
    // High four bits first, so 0xba becomes "b" then "a".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return hex;
}

}  // namespace dravelin
