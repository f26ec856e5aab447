#include "lib/utf8.h"

#include <cstdint>
#include <cstring>

#include "lib/failures.h"

namespace dravelin {

namespace {

[[noreturn]] void fail(const char* description, std::string& bytes, size_t offset) {
  throw FormatFailure(description, FormatFailure::Source::Bytes, std::move(bytes),
                      static_cast<int64_t>(offset));
}

constexpr uint64_t kHighBits = 0x8080808080808080u;

}  // namespace

std::string decodeUtf8(std::string bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  size_t at = 0;
  while (at < size) {
    // Listings are large and almost all ASCII: skip eight such bytes at once.
    if (at + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, data + at, sizeof word);
      if ((word & kHighBits) == 0) {
        at += 8;
        continue;
      }
    }
    const unsigned lead = data[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    size_t length;
    char32_t value;
    char32_t smallest;
    if (lead < 0xC0) {
      fail("Unexpected extension byte", bytes, at);
    } else if (lead < 0xE0) {
      length = 2;
      value = lead & 0x1Fu;
      smallest = 0x80;
    } else if (lead < 0xF0) {
      length = 3;
      value = lead & 0x0Fu;
      smallest = 0x800;
    } else if (lead < 0xF8) {
      length = 4;
      value = lead & 0x07u;
      smallest = 0x10000;
    } else {
      fail("Invalid UTF-8 byte", bytes, at);
    }
    for (size_t i = 1; i < length; ++i) {
      if (at + i >= size) fail("Unfinished UTF-8 octet sequence", bytes, at);
      const unsigned next = data[at + i];
      if ((next & 0xC0u) != 0x80u) fail("Missing extension byte", bytes, at);
      value = (value << 6) | (next & 0x3Fu);
    }
    if (value < smallest) fail("Overlong encoding", bytes, at);
    if (value >= 0xD800 && value <= 0xDFFF) fail("Encoded surrogate", bytes, at);
    if (value > 0x10FFFF) fail("Out of unicode range", bytes, at);
    at += length;
  }
  return bytes;
}

}  // namespace dravelin
