// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small text and list helpers shared across the tool.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dravelin {

// True when both lists hold equal elements in the same order.
template <typename T>
bool listEquals(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  if (&a == &b) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// `text` filled on the right with spaces up to `width` characters.
std::string padRight(std::string_view text, size_t width);

// The lines of `text`, split at line feeds; nothing is wrapped.
std::vector<std::string> wrapTextAsLines(std::string_view text);

// The texts joined with `separator` between each two.
template <typename Texts>
std::string joinTexts(const Texts& texts, std::string_view separator) {
  std::string joined;
  bool first = true;
  for (const auto& text : texts) {
    if (!first) joined += separator;
    first = false;
    joined += text;
  }
  return joined;
}

// How a failure message shows a list: "[a, b]", texts without quotes.
template <typename Texts>
std::string listText(const Texts& texts) {
  // Appended, not "[" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) on a
  // literal added in front of a temporary string.
  std::string text = "[";
  text += joinTexts(texts, ", ");
  text += ']';
  return text;
}

// Length in bytes of the character that starts at `text[at]`, for `at`
// below the size. A byte that starts no well-formed UTF-8 sequence counts as
// one character, so any byte string can be walked and cut without splitting
// a sequence. Line feeds and carriage returns are always characters of
// their own, as no sequence can hold them.
size_t characterLength(std::string_view text, size_t at);

// Byte offset of every character of `text`, followed by its size, counted
// as characterLength counts them. Takes eight bytes for each character: for
// short texts only.
std::vector<size_t> characterOffsets(std::string_view text);

// Number of characters in `text`, counted as characterLength counts them.
size_t characterCount(std::string_view text);

// The white space that trimming and number reading skip: the Unicode
// space characters plus the byte order mark.
bool isWhiteSpace(char32_t c);

// `text` without leading and trailing white space.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace dravelin
