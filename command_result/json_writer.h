// SPDX-License-Identifier: Apache-2.0
#pragma once

// Compact JSON text (no white space at all) for the values the result
// envelope carries: texts and lists of texts.

#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

namespace dravelin {

// Appends `text` to `out` as a JSON string: quoted, with '"', '\' and the
// controls below U+0020 escaped. Every other byte, "/", U+007F and all
// non-ASCII characters included, is kept as it is: the tool's texts are
// checked to be strict UTF-8, so they hold no lone surrogate to escape.
void writeJsonString(std::string& out, std::string_view text);

// A list whose elements are texts: std::string, std::string_view.
template <typename T>
concept TextList = std::ranges::input_range<const T> &&
    std::is_convertible_v<std::ranges::range_reference_t<const T>, std::string_view>;

// Appends `texts` to `out` as a JSON array of strings: ["a","b"].
template <TextList Texts>
void writeJsonList(std::string& out, const Texts& texts) {
  out += '[';
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out += ',';
    first = false;
    writeJsonString(out, text);
  }
  out += ']';
}

}  // namespace dravelin
