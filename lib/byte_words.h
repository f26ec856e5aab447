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

// The high bit of each byte of `high`, and no other bit, as the lowest
// eight bits: bit i for byte i. One multiplication gathers them; no two of
// the shifted bits land on the same place.
inline uint32_t gatherHighBits(uint64_t high) {
  return static_cast<uint32_t>(((high >> 7) * 0x0102040810204080u) >> 56);
}

// Which bytes of `word` are ASCII digits: the high bit of each such byte
// set, and no other bit. Each byte is at least 0x30 and at most 0x39 and
// ASCII; the borrows and sums stay inside their bytes.
inline uint64_t digitBytes(uint64_t word) {
  constexpr uint64_t kHigh = 0x8080808080808080u;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  return ((word | kHigh) - 0x3030303030303030u) & (0xB9B9B9B9B9B9B9B9u - (word & kLow7)) & ~word &
         kHigh;
}

// Which of the 16 bytes at `at` are `byte`, and which are ASCII digits: bit
// i for the byte at `at + i`.
inline uint32_t byteMask16(const char* at, char byte) {
#if defined(__SSE2__)
  __m128i block;
  std::memcpy(&block, at, sizeof block);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(byte))));
#else
  return gatherHighBits(bytesEqual(loadLittle(at), byte)) |
         gatherHighBits(bytesEqual(loadLittle(at + 8), byte)) << 8;
#endif
}
inline uint32_t digitMask16(const char* at) {
#if defined(__SSE2__)
  __m128i block;
  std::memcpy(&block, at, sizeof block);
  // A byte is a digit when it is its own maximum with '0' and its own
  // minimum with '9', compared as unsigned.
  const __m128i atLeastZero = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8('0')), block);
  const __m128i atMostNine = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8('9')), block);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(atLeastZero, atMostNine)));
#else
  return gatherHighBits(digitBytes(loadLittle(at))) | gatherHighBits(digitBytes(loadLittle(at + 8)))
                                                          << 8;
#endif
}

// Which of the 64 bytes at `at` are `first`, and which are `second`, read
// once for both.
struct BlockMasks {
  uint64_t first;
  uint64_t second;
};
inline BlockMasks byteMasks64(const char* at, char first, char second) {
#if defined(__SSE2__)
  const __m128i firsts = _mm_set1_epi8(first);
  const __m128i seconds = _mm_set1_epi8(second);
  BlockMasks masks{0, 0};
  for (size_t i = 0; i < 4; ++i) {
    __m128i block;
    std::memcpy(&block, at + 16 * i, sizeof block);
    const auto a = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, firsts)));
    const auto b = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, seconds)));
    masks.first |= uint64_t{a} << (16 * i);
    masks.second |= uint64_t{b} << (16 * i);
  }
  return masks;
#else
  BlockMasks masks{0, 0};
  for (size_t i = 0; i < 8; ++i) {
    const uint64_t word = loadLittle(at + 8 * i);
    masks.first |= uint64_t{gatherHighBits(bytesEqual(word, first))} << (8 * i);
    masks.second |= uint64_t{gatherHighBits(bytesEqual(word, second))} << (8 * i);
  }
  return masks;
#endif
}

// Which of the 64 bytes at `at` are `byte`: bit i set for the byte at
// `at + i`. Lines are found this way a block at a time, where a search for
// each line's end would cost a call and a guess at its length per line.
inline uint64_t byteMask64(const char* at, char byte) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(byte);
  uint64_t mask = 0;
  for (size_t i = 0; i < 4; ++i) {
    __m128i block;
    std::memcpy(&block, at + 16 * i, sizeof block);
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
    mask |= uint64_t{bits} << (16 * i);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (size_t i = 0; i < 8; ++i) {
    mask |= uint64_t{gatherHighBits(bytesEqual(loadLittle(at + 8 * i), byte))} << (8 * i);
  }
  return mask;
#endif
}

}  // namespace dravelin
