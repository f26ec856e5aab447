// SPDX-License-Identifier: Apache-2.0
#pragma once

// Compact JSON text (no white space at all) for the values the result
// envelope carries: texts and lists of texts.

#include <concepts>
#include <cstddef>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dravelin {

// Appends `text` (UTF-8) to `out` as a JSON string: quoted, with '"', '\',
// the controls below U+0020 and encoded surrogates escaped. Every other
// byte, "/", U+007F and all non-ASCII characters included, is kept as it is.
void writeJsonString(std::string& out, std::string_view text);

// A list whose elements are texts: std::string, std::string_view.
template <typename T>
concept TextList = std::ranges::input_range<const T> &&
    std::is_convertible_v<std::ranges::range_reference_t<const T>, std::string_view>;

// Something that takes the JSON text piece by piece.
template <typename Write>
concept TextSink = std::invocable<Write&, std::string_view>;

// Hands `texts` as a JSON array of strings, ["a","b"], to `write` in pieces
// of some kilobytes, so that a long list never stands whole in memory.
template <TextList Texts, TextSink Write>
void writeJsonList(const Texts& texts, Write&& write) {
  constexpr size_t kPieceSize = size_t{16} * 1024;
  std::string piece = "[";
  bool first = true;
  for (const auto& text : texts) {
    if (!first) piece += ',';
    first = false;
    writeJsonString(piece, text);
    if (piece.size() >= kPieceSize) {
      write(std::string_view(piece));
      piece.clear();
    }
  }
  piece += ']';
  write(std::string_view(piece));
}

// Appends `texts` to `out` as a JSON array of strings: ["a","b"].
template <TextList Texts>
void writeJsonList(std::string& out, const Texts& texts) {
  writeJsonList(texts, [&out](std::string_view piece) { out += piece; });
}

}  // namespace dravelin
