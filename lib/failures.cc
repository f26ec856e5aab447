// SPDX-License-Identifier: Apache-2.0
#include "lib/failures.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "lib/utf8.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

// Longest source line shown whole; longer lines are cut around the position.
constexpr int64_t kMaxShownLine = 78;
constexpr int64_t kShownPart = 75;
constexpr int64_t kShownAround = 36;

// Byte offset just past `count` characters from byte `at`, or the end of
// `text` when it holds fewer.
size_t skipCharacters(std::string_view text, size_t at, int64_t count) {
  for (; count > 0 && at < text.size(); --count) at += characterLength(text, at);
  return at;
}

// Characters in [from, to), counted up to `limit` and no further.
int64_t countCharacters(std::string_view text, size_t from, size_t to, int64_t limit) {
  int64_t count = 0;
  for (; count < limit && from < to; ++count) from += characterLength(text, from);
  return count;
}

// Where a position lies in the source, in characters and bytes.
struct Place {
  int64_t line = 1;
  int64_t lineStart = 0;  // character index of the line's start
  size_t lineStartByte = 0;
  size_t byte = 0;  // byte offset of the position
};

// Walks the source up to character `position`.
std::optional<Place> findPlace(std::string_view source, int64_t position) {
  Place place;
  bool previousWasCarriageReturn = false;
  size_t at = 0;
  for (int64_t i = 0; i < position; ++i) {
    if (at == source.size()) return std::nullopt;
    const char c = source[at];
    at += characterLength(source, at);
    if (c == '\n') {
      // A line feed right after a carriage return ends no further line.
      if (place.lineStart != i || !previousWasCarriageReturn) ++place.line;
      place.lineStart = i + 1;
      place.lineStartByte = at;
      previousWasCarriageReturn = false;
    } else if (c == '\r') {
      ++place.line;
      place.lineStart = i + 1;
      place.lineStartByte = at;
      previousWasCarriageReturn = true;
    }
  }
  place.byte = at;
  return place;
}

// The source cut to its first 75 characters when it is longer than 78.
std::string sourceWithoutPosition(std::string_view source) {
  std::string text = "\n";
  if (skipCharacters(source, 0, kMaxShownLine) == source.size()) return text.append(source);
  return text.append(source.substr(0, skipCharacters(source, 0, kShownPart))).append("...");
}

// Text form of a format failure whose rejected input is text. Positions and
// lengths count characters, and no character is ever cut in two.
std::string textSourcePart(std::string_view source, std::optional<int64_t> position) {
  if (!position || *position < 0) return sourceWithoutPosition(source);
  const int64_t offset = *position;
  const std::optional<Place> place = findPlace(source, offset);
  if (!place) return sourceWithoutPosition(source);

  const int64_t column = offset - place->lineStart;
  std::string text;
  if (place->line > 1) {
    text = " (at line " + std::to_string(place->line) + ", character " +
           std::to_string(column + 1) + ")\n";
  } else {
    text = " (at character " + std::to_string(offset + 1) + ")\n";
  }

  // Line ends are single bytes, so the line's end is found byte-wise.
  const size_t lineFeed = std::min(source.find('\n', place->byte), source.size());
  const size_t lineEnd = std::min(source.substr(0, lineFeed).find('\r', place->byte), lineFeed);
  // Only whether fewer than 79 characters follow the position matters.
  const int64_t after = countCharacters(source, place->byte, lineEnd, kMaxShownLine + 1);
  size_t start = place->lineStartByte;
  size_t end = lineEnd;
  int64_t markColumn = column;
  std::string_view prefix;
  std::string_view postfix;
  if (column + after > kMaxShownLine) {
    if (column < kShownPart) {
      end = skipCharacters(source, start, kShownPart);
      postfix = "...";
    } else if (after < kShownPart) {
      markColumn = kShownPart - after;
      start = skipCharacters(source, start, column - markColumn);
      prefix = "...";
    } else {
      markColumn = kShownAround;
      start = skipCharacters(source, start, column - kShownAround);
      end = skipCharacters(source, place->byte, kShownAround);
      prefix = postfix = "...";
    }
  }
  markColumn += static_cast<int64_t>(prefix.size());
  text += prefix;
  text += source.substr(start, end - start);
  text += postfix;
  text += '\n';
  text.append(static_cast<size_t>(markColumn), ' ');
  text += "^\n";
  return text;
}

}  // namespace

const char* Failure::what() const noexcept {
  try {
    whatText = textForm();
  } catch (...) {
    return "failure";
  }
  return whatText.c_str();
}

std::string PlainFailure::textForm() const { return "Exception: " + message; }

std::string FormatFailure::textForm() const {
  std::string text = "FormatException";
  if (!message.empty()) text += ": " + message;
  if (sourceKind == Source::Text) return text + textSourcePart(source, position);
  if (position) text += " (at offset " + std::to_string(*position) + ")";
  return text;
}

OsError OsError::fromErrno(int errorCode) { return OsError{std::strerror(errorCode), errorCode}; }

std::string OsError::textForm() const {
  std::string text = "OS Error: " + message;
  if (errorCode) text += ", errno = " + std::to_string(*errorCode);
  return text;
}

std::string FileFailure::textForm() const {
  std::string text = "FileSystemException: " + message + ", path = '" + path + "'";
  if (osError) text += " (" + osError->textForm() + ")";
  return text;
}

std::string ProcessStartFailure::textForm() const {
  return "ProcessException: " + message + "\n  Command: " + executable + " " +
         joinTexts(arguments, " ");
}

}  // namespace dravelin
