// SPDX-License-Identifier: Apache-2.0
#pragma once

// Eight bytes of text looked at as one number, for the few places where a
// loop over them would guess its end wrong on nearly every line.

#include <bit>
#include <cstdint>
#include <cstring>

namespace dravelin {

// The eight bytes at `at` as one number, the first byte lowest.
inline uint64_t loadLittle(const char* at) {
  uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Which bytes of `word` are `byte`: the high bit of each such byte set, and
// no other bit. Exact: no carry crosses from one byte to the next.
inline uint64_t bytesEqual(uint64_t word, char byte) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  const uint64_t x = word ^ (0x0101010101010101u * static_cast<unsigned char>(byte));
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

}  // namespace dravelin
