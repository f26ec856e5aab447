// SPDX-License-Identifier: Apache-2.0
// Fuzzes the text form of a format failure whose rejected input is text,
// with arbitrary messages, sources and positions (negative, past the end,
// huge, or none).
//
// Half the inputs build the source from whole characters (ASCII, line
// feeds, carriage returns, two-, three- and four-byte characters), the other
// half take raw bytes. The text form must never read out of bounds (the
// sanitizers watch), never cut a UTF-8 sequence (strict UTF-8 in, strict
// UTF-8 out), show at most 78 characters of the line, and put the caret
// under the character at the position, after the right line and column.
// Beyond these properties, the text must be byte for byte the one that a
// plain reference prints, which indexes every character of the source
// before it cuts the line.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "lib/failures.h"
#include "lib/utf8.h"

namespace dravelin {
namespace {

using fuzz::require;

constexpr size_t kMaxShown = 78;

// Byte offset of every character of `text`, followed by its size.
std::vector<size_t> characterOffsets(std::string_view text) {
  std::vector<size_t> offsets;
  for (size_t at = 0; at < text.size(); at += characterLength(text, at)) offsets.push_back(at);
  offsets.push_back(text.size());
  return offsets;
}

void appendUtf8(std::string& out, char32_t c) {
  const auto byte = [&](uint32_t value) { out += static_cast<char>(value); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

// Characters, weighted so that lines and line ends are common.
std::string characterSource(FuzzedDataProvider& provider) {
  std::string source;
  while (provider.remaining_bytes() > 0) {
    const auto kind = provider.ConsumeIntegralInRange<unsigned>(0, 7);
    switch (kind) {
      case 0:
        source += '\n';
        break;
      case 1:
        source += '\r';
        break;
      case 2:
        appendUtf8(source, provider.ConsumeIntegralInRange<char32_t>(0x80, 0x7FF));
        break;
      case 3: {
        char32_t c = provider.ConsumeIntegralInRange<char32_t>(0x800, 0xFFFF - 0x800);
        if (c >= 0xD800) c += 0x800;  // past the surrogates
        appendUtf8(source, c);
        break;
      }
      case 4:
        appendUtf8(source, provider.ConsumeIntegralInRange<char32_t>(0x10000, 0x10FFFF));
        break;
      default:
        source += static_cast<char>(provider.ConsumeIntegralInRange<int>(' ', '~'));
        break;
    }
  }
  return source;
}

bool isStrictUtf8(const std::string& text) {
  try {
    checkUtf8(text);
    return true;
  } catch (const FormatFailure&) {
    return false;
  }
}

// The line and column (from 1) of character `position`; "\r\n" ends one
// line, a lone "\r" or "\n" ends one each.
std::pair<int64_t, int64_t> lineAndColumn(const std::vector<std::string_view>& characters,
                                          int64_t position) {
  int64_t line = 1;
  int64_t lineStart = 0;
  for (int64_t i = 0; i < position; ++i) {
    const std::string_view c = characters[static_cast<size_t>(i)];
    const bool crlfEnd = c == "\n" && i > 0 && characters[static_cast<size_t>(i - 1)] == "\r";
    if (c == "\r" || (c == "\n" && !crlfEnd)) ++line;
    if (c == "\r" || c == "\n") lineStart = i + 1;
  }
  return {line, position - lineStart + 1};
}

std::vector<std::string_view> charactersOf(std::string_view text) {
  const std::vector<size_t> offsets = characterOffsets(text);
  std::vector<std::string_view> characters;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    characters.push_back(text.substr(offsets[i], offsets[i + 1] - offsets[i]));
  }
  return characters;
}

void checkWithPosition(std::string_view rest, const std::string& source, int64_t position) {
  const std::vector<std::string_view> characters = charactersOf(source);
  const auto [line, column] = lineAndColumn(characters, position);
  const std::string where = line == 1 ? " (at character " + std::to_string(position + 1) + ")\n"
                                      : " (at line " + std::to_string(line) + ", character " +
                                            std::to_string(column) + ")\n";
  require(rest.starts_with(where), "the position is told as line and column");
  require(rest.ends_with("^\n"), "the text form ends with the caret line");

  const std::string_view body = rest.substr(where.size(), rest.size() - where.size() - 1);
  const size_t caretLineStart = body.rfind('\n');
  require(caretLineStart != body.npos, "the shown line stands above the caret line");
  const std::string_view shown = body.substr(0, caretLineStart);
  const std::string_view caretLine = body.substr(caretLineStart + 1);
  require(shown.find_first_of("\r\n") == shown.npos, "one line is shown");
  require(caretLine.find_first_not_of(' ') == caretLine.size() - 1, "the caret follows spaces");

  const std::vector<std::string_view> shownCharacters = charactersOf(shown);
  require(shownCharacters.size() <= kMaxShown, "at most 78 characters are shown");
  const size_t caret = caretLine.size() - 1;
  const auto at = static_cast<size_t>(position);
  if (at == characters.size() || characters[at] == "\n" || characters[at] == "\r") {
    require(caret == shownCharacters.size(),
            "a position at a line end puts the caret just past the line");
  } else {
    require(caret < shownCharacters.size() && shownCharacters[caret] == characters[at],
            "the caret stands under the character at the position");
  }
}

void checkWithoutPosition(std::string_view rest, const std::string& source) {
  const std::vector<size_t> offsets = characterOffsets(source);
  if (offsets.size() - 1 <= kMaxShown) {
    require(rest == "\n" + source, "a short source is shown whole");
    return;
  }
  require(rest == "\n" + source.substr(0, offsets[75]) + "...",
          "a long source is cut after 75 characters");
}

// The text form built the plain way: the byte offset of every character
// looked up first, then the line found and cut by character indices. It
// costs eight bytes a character, which only a short source can afford.
std::string referenceText(const std::string& message, const std::string& source,
                          std::optional<int64_t> position) {
  std::string text = message.empty() ? "FormatException" : "FormatException: " + message;
  const std::vector<size_t> chars = characterOffsets(source);
  const auto length = static_cast<int64_t>(chars.size()) - 1;
  auto slice = [&](int64_t from, int64_t to) {
    const size_t begin = chars[static_cast<size_t>(from)];
    return source.substr(begin, chars[static_cast<size_t>(to)] - begin);
  };
  auto charAt = [&](int64_t i) { return source[chars[static_cast<size_t>(i)]]; };

  if (position && (*position < 0 || *position > length)) position.reset();
  if (!position) {
    if (length > 78) return text + "\n" + slice(0, 75) + "...";
    return text + "\n" + source;
  }
  const int64_t offset = *position;
  int64_t lineNumber = 1;
  int64_t lineStart = 0;
  bool previousWasCarriageReturn = false;
  for (int64_t i = 0; i < offset; ++i) {
    const char c = charAt(i);
    if (c == '\n') {
      if (lineStart != i || !previousWasCarriageReturn) ++lineNumber;
      lineStart = i + 1;
      previousWasCarriageReturn = false;
    } else if (c == '\r') {
      ++lineNumber;
      lineStart = i + 1;
      previousWasCarriageReturn = true;
    }
  }
  if (lineNumber > 1) {
    text += " (at line " + std::to_string(lineNumber) + ", character " +
            std::to_string(offset - lineStart + 1) + ")\n";
  } else {
    text += " (at character " + std::to_string(offset + 1) + ")\n";
  }
  int64_t lineEnd = length;
  for (int64_t i = offset; i < length; ++i) {
    if (charAt(i) == '\n' || charAt(i) == '\r') {
      lineEnd = i;
      break;
    }
  }
  int64_t start = lineStart;
  int64_t end = lineEnd;
  std::string prefix;
  std::string postfix;
  if (lineEnd - lineStart > 78) {
    if (offset - lineStart < 75) {
      end = start + 75;
      postfix = "...";
    } else if (end - offset < 75) {
      start = end - 75;
      prefix = "...";
    } else {
      start = offset - 36;
      end = offset + 36;
      prefix = postfix = "...";
    }
  }
  const auto markColumn = static_cast<size_t>(offset - start) + prefix.size();
  return text + prefix + slice(start, end) + postfix + "\n" + std::string(markColumn, ' ') + "^\n";
}

}  // namespace
}  // namespace dravelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dravelin;
  FuzzedDataProvider provider(data, size);
  const bool fromCharacters = provider.ConsumeBool();
  const auto positionKind = provider.ConsumeIntegralInRange<unsigned>(0, 3);
  const auto rawPosition = provider.ConsumeIntegral<int64_t>();
  const std::string message = provider.ConsumeRandomLengthString(40);
  const std::string source =
      fromCharacters ? characterSource(provider) : provider.ConsumeRemainingBytesAsString();

  const auto length = static_cast<int64_t>(characterCount(source));
  std::optional<int64_t> position;
  if (positionKind == 1) position = rawPosition;
  if (positionKind >= 2) {
    // Mostly inside the source, sometimes one off either end.
    position = static_cast<int64_t>(static_cast<uint64_t>(rawPosition) %
                                    static_cast<uint64_t>(length + 3)) -
               1;
  }

  const FormatFailure failure(message, FormatFailure::Source::Text, source, position);
  const std::string text = failure.textForm();
  const std::string header = message.empty() ? "FormatException" : "FormatException: " + message;
  fuzz::require(text.starts_with(header), "the text form starts with the message");
  const std::string_view rest = std::string_view(text).substr(header.size());
  if (position && *position >= 0 && *position <= length) {
    checkWithPosition(rest, source, *position);
  } else {
    checkWithoutPosition(rest, source);
  }
  fuzz::require(text == referenceText(message, source, position),
                "the text form is the reference's, byte for byte");
  if (isStrictUtf8(message) && isStrictUtf8(source)) {
    fuzz::require(isStrictUtf8(text), "no UTF-8 sequence is cut");
  }
  return 0;
}
