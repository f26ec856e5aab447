// SPDX-License-Identifier: Apache-2.0
#pragma once

// Eight bytes of text looked at as one number, for the few places where a
// loop over them would guess its end wrong on nearly every line.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Which of the 64 bytes at `at` are `byte`: bit i set for the byte at
// `at + i`. Lines are found this way a block at a time, where a search for
// each line's end would cost a call and a guess at its length per line.
inline uint64_t byteMask64(const char* at, char byte) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(byte);
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i block;
    std::memcpy(&block, at + 16 * i, sizeof block);
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
    mask |= uint64_t{bits} << (16 * i);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 8; ++i) {
    // The high bit of each byte, gathered into the highest byte by one
    // multiplication: no two of the shifted bits land on the same place.
    const uint64_t high = bytesEqual(loadLittle(at + 8 * i), byte) >> 7;
    mask |= ((high * 0x0102040810204080u) >> 56) << (8 * i);
  }
  return mask;
#endif
}

}  // namespace dravelin
