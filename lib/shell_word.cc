// SPDX-License-Identifier: Apache-2.0
#include "lib/shell_word.h"

#include <array>

#include "lib/utils.h"

namespace dravelin {

namespace {

bool isPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// U+0080..U+009F: some terminals end a line at U+0085.
bool isWideControl(std::string_view text, size_t at, size_t length) {
  return length == 2 && static_cast<unsigned char>(text[at]) == 0xc2 &&
         static_cast<unsigned char>(text[at + 1]) < 0xa0;
}

// A byte of 0x80 or above that characterLength counts alone starts no
// well-formed UTF-8 sequence.
bool isStrayByte(std::string_view text, size_t at, size_t length) {
  return length == 1 && static_cast<unsigned char>(text[at]) >= 0x80;
}

}  // namespace

std::string shellWord(std::string_view text) {
  bool plain = !text.empty();
  bool quotable = true;
  for (size_t at = 0; at < text.size();) {
    const size_t length = characterLength(text, at);
    if (length > 1 || !isPlain(text[at])) plain = false;
    if (isStrayByte(text, at, length) || isWideControl(text, at, length) ||
        isControl(static_cast<unsigned char>(text[at]))) {
      quotable = false;
    }
    at += length;
  }
  if (plain) return std::string(text);
  std::string word;
  if (quotable) {
    word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
  }
  constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  word = "$'";
  for (size_t at = 0; at < text.size();) {
    const size_t length = characterLength(text, at);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\\' || byte == '\'') {
      word += '\\';
      word += text[at];
    } else if (byte == '\n') {
      word += "\\n";
    } else if (byte == '\r') {
      word += "\\r";
    } else if (byte == '\t') {
      word += "\\t";
    } else if (isControl(byte) || isStrayByte(text, at, length) ||
               isWideControl(text, at, length)) {
      for (size_t i = 0; i < length; ++i) {
        const auto each = static_cast<unsigned char>(text[at + i]);
        word += "\\x";
        word += kHex[each >> 4];
        word += kHex[each & 0xf];
      }
    } else {
      word += text.substr(at, length);
    }
    at += length;
  }
  return word + "'";
}

}  // namespace dravelin
