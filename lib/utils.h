// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small text and list helpers shared across the tool. Walking a text by
// characters is lib/utf8's.

#include <cstddef>
#include <initializer_list>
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

// The pieces one after another. Use it where a literal would stand in front
// of a temporary string ("[" + text + "]"): g++ 12 at -O3 warns falsely
// (-Wrestrict) on that, and warnings are errors.
std::string concat(std::initializer_list<std::string_view> pieces);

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
  return concat({"[", joinTexts(texts, ", "), "]"});
}

}  // namespace dravelin
