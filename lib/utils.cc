// SPDX-License-Identifier: Apache-2.0
#include "lib/utils.h"

#include <cstdint>
#include <cstring>

namespace dravelin {

namespace {

struct Character {
  char32_t codePoint;
  size_t length;  // in bytes
};

// Reads the character that starts at `text[at]`. A byte that does not start
// a well-formed sequence is one character of its own.
Character characterAt(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 1;
  char32_t codePoint = lead;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
  }
  // A stray byte stands for the replacement character, never for a space.
  const Character stray{lead < 0x80 ? lead : char32_t{0xFFFD}, 1};
  if (length == 1 || at + length > text.size()) return stray;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0u) != 0x80u) return stray;
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallest[length] || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return stray;
  }
  return {codePoint, length};
}

// True when the eight bytes at `bytes` are all ASCII.
bool isAsciiWord(const char* bytes) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

// True when the eight bytes at `bytes` are all spaces.
bool isSpaceWord(const char* bytes) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word == 0x2020202020202020u;
}

}  // namespace

std::string padRight(std::string_view text, size_t width) {
  std::string padded(text);
  const size_t length = characterCount(text);
  if (length < width) padded.append(width - length, ' ');
  return padded;
}

std::vector<std::string> wrapTextAsLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

size_t characterLength(std::string_view text, size_t at) { return characterAt(text, at).length; }

std::vector<size_t> characterOffsets(std::string_view text) {
  std::vector<size_t> offsets;
  for (size_t at = 0; at < text.size(); at += characterAt(text, at).length) offsets.push_back(at);
  offsets.push_back(text.size());
  return offsets;
}

size_t characterCount(std::string_view text) {
  size_t count = 0;
  size_t at = 0;
  while (at < text.size()) {
    // Texts can be megabytes of ASCII: eight such bytes are counted at once.
    if (text.size() - at >= 8 && isAsciiWord(text.data() + at)) {
      at += 8;
      count += 8;
    } else {
      at += characterAt(text, at).length;
      ++count;
    }
  }
  return count;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

std::string_view trimWhiteSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    // Spaces can come in runs of megabytes; ASCII needs no decoding, and
    // its white space is tab to carriage return, and space.
    if (text.size() - start >= 8 && isSpaceWord(text.data() + start)) {
      start += 8;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[start]);
    if (lead < 0x80) {
      if (lead != ' ' && (lead < 0x09 || lead > 0x0D)) break;
      ++start;
      continue;
    }
    const Character c = characterAt(text, start);
    if (!isWhiteSpace(c.codePoint)) break;
    start += c.length;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character: at most three
    // continuation bytes precede it.
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0u) == 0x80u) {
      --begin;
    }
    const Character c = characterAt(text, begin);
    if (begin + c.length != end || !isWhiteSpace(c.codePoint)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace dravelin
