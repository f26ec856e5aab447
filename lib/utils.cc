// SPDX-License-Identifier: Apache-2.0
#include "lib/utils.h"

#include "lib/utf8.h"

namespace dravelin {

// Builds new strings from views, so results own their text. Padding counts characters through
// characterCount, so a two-byte "é" counts once.
std::string padRight(std::string_view text, size_t width) {
  std::string padded(text);
  const size_t length = characterCount(text);
  // The test keeps the unsigned subtraction from wrapping on over-long text.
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
  // What follows the last line feed is always a line, so "" gives one empty line.
  lines.emplace_back(text.substr(start));
  return lines;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view piece : pieces) text += piece;
  return text;
}

}  // namespace dravelin
