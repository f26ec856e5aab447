// SPDX-License-Identifier: Apache-2.0
#include "lib/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/failures.h"

namespace dravelin {

namespace {

struct Fault {
  const char* description;  // null for no fault
  size_t offset;
};

// True when none of the 64 bytes at `at` has its high bit set.
bool asciiBlock(const unsigned char* at) {
#if defined(__SSE2__)
  __m128i blocks[4];
  std::memcpy(blocks, at, sizeof blocks);
  const __m128i any =
      _mm_or_si128(_mm_or_si128(blocks[0], blocks[1]), _mm_or_si128(blocks[2], blocks[3]));
  return _mm_movemask_epi8(any) == 0;
#else
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  uint64_t words[8];
  std::memcpy(words, at, sizeof words);
  return ((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7]) &
          kHighBits) == 0;
#endif
}

// The first faulty sequence of `bytes`.
Fault findFault(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  size_t at = 0;
  while (at < size) {
    // Listings are large and almost all ASCII: skip 64 such bytes at once.
    if (at + 64 <= size && asciiBlock(data + at)) {
      at += 64;
      continue;
    }
    const unsigned lead = data[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    if (lead < 0xC0) return {"Unexpected extension byte", at};
    if (lead >= 0xF8) return {"Invalid UTF-8 byte", at};
    size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead < 0xE0) {
      length = 2;
      value = lead & 0x1Fu;
      smallest = 0x80;
    } else if (lead < 0xF0) {
      length = 3;
      value = lead & 0x0Fu;
      smallest = 0x800;
    } else {
      length = 4;
      value = lead & 0x07u;
      smallest = 0x10000;
    }
    for (size_t i = 1; i < length; ++i) {
      if (at + i >= size) return {"Unfinished UTF-8 octet sequence", at};
      const unsigned next = data[at + i];
      if ((next & 0xC0u) != 0x80u) return {"Missing extension byte", at};
      value = (value << 6) | (next & 0x3Fu);
    }
    if (value < smallest) return {"Overlong encoding", at};
    if (value >= 0xD800 && value <= 0xDFFF) return {"Encoded surrogate", at};
    if (value > 0x10FFFF) return {"Out of unicode range", at};
    at += length;
  }
  return {nullptr, 0};
}

}  // namespace

std::string decodeUtf8(std::string bytes) {
  checkUtf8(bytes);
  return bytes;
}

void checkUtf8(std::string_view bytes) {
  const Fault fault = findFault(bytes);
  if (fault.description != nullptr) {
    throw FormatFailure(fault.description, FormatFailure::Source::Bytes, std::string(bytes),
                        static_cast<int64_t>(fault.offset));
  }
}

size_t utf8Prefix(std::string_view bytes) {
  const Fault fault = findFault(bytes);
  return fault.description == nullptr ? bytes.size() : fault.offset;
}

}  // namespace dravelin
