// SPDX-License-Identifier: Apache-2.0
#include "lib/shell_word.h"

#include <array>

#include "lib/utf8.h"

namespace dravelin {

namespace {

bool isPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// What no single-quoted word can show on one line: C0 and C1 controls
// (some terminals end a line at U+0085), DEL, and bytes that start no UTF-8
// character, which characterAt reads as one-byte characters of U+FFFD.
bool needsEscape(const Character& c) {
  return c.codePoint < 0x20 || (c.codePoint >= 0x7F && c.codePoint <= 0x9F) ||
         (c.codePoint == U'\uFFFD' && c.length == 1);
}

}  // namespace

std::string shellWord(std::string_view text) {
  // zsh reads a word that starts with "=" as the path of a program.
  bool plain = !text.empty() && !text.starts_with('=');
  bool quotable = true;
  for (size_t at = 0; at < text.size();) {
    const Character c = characterAt(text, at);
    if (c.length > 1 || !isPlain(text[at])) plain = false;
    if (needsEscape(c)) quotable = false;
    at += c.length;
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
    const Character c = characterAt(text, at);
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
    } else if (needsEscape(c)) {
      for (size_t i = 0; i < c.length; ++i) {
        const auto each = static_cast<unsigned char>(text[at + i]);
        word += "\\x";
        word += kHex[each >> 4];
        word += kHex[each & 0xf];
      }
    } else {
      word += text.substr(at, c.length);
    }
    at += c.length;
  }
  return word + "'";
}

}  // namespace dravelin
