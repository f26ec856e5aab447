// SPDX-License-Identifier: Apache-2.0
#include "lib/sha256.h"

#include <array>
#include <cstdint>

namespace dravelin {

namespace {

// Feeds byte views and runs of zeros into one nettle SHA-256 context, which the constructor
// initialises, and turns the digest into hex text.
constexpr size_t kZeroBlock = size_t{64} * 1024;
constexpr std::array<uint8_t, kZeroBlock> kZeros{};

}  // namespace

Sha256::Sha256() { sha256_init(&context); }

void Sha256::update(std::string_view bytes) {
  sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

void Sha256::updateZeros(size_t count) {
  // A count of 150000 takes rounds of 65536, 65536 and 18928 bytes; zero takes none.
  while (count > 0) {
    const size_t n = count < kZeroBlock ? count : kZeroBlock;
    sha256_update(&context, n, kZeros.data());
    count -= n;
  }
}

std::string Sha256::finish() {
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
  // Nettle reinitialises the context here, which is what lets the object be reused.
  sha256_digest(&context, digest.size(), digest.data());
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return hex;
}

}  // namespace dravelin
