// SPDX-License-Identifier: Apache-2.0
#pragma once

// UTF-8: the strict check of the bytes that a started program printed, and
// the walk over any text by characters, white space and ASCII.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dravelin {

// Returns when `bytes` are strict UTF-8: every character in its shortest form, no encoded surrogate
// (U+D800..U+DFFF), nothing above U+10FFFF, no sequence cut short by the end.
// A byte order mark is an ordinary character and is kept.
//
// Otherwise throws FormatFailure(description, Source::Bytes, bytes, offset)
// for the first faulty sequence, carrying a copy of the bytes. The offset is always the byte offset
// at which that sequence starts (its lead byte), whatever byte inside it is wrong. The shape of a
// sequence is checked before its value:
//
//   lead byte 0x80..0xBF (a continuation byte with no lead)
//                                 -> "Unexpected extension byte"
//   lead byte 0xF8..0xFF          -> "Invalid UTF-8 byte"
//   a lead byte 0xC0..0xF7 is followed, before its sequence is complete, by
//     a byte that is no continuation byte (0x80..0xBF)
//                                 -> "Missing extension byte"
//     the end of the input        -> "Unfinished UTF-8 octet sequence"
//   a complete sequence (2 bytes for a lead 0xC0..0xDF, 3 for 0xE0..0xEF,
//   4 for 0xF0..0xF7) whose value
//     fits a shorter sequence      -> "Overlong encoding"
//     lies in U+D800..U+DFFF       -> "Encoded surrogate"
//     lies above U+10FFFF          -> "Out of unicode range"
//
// So 0xC0 and 0xC1, which can only start overlong sequences, give
// "Overlong encoding" when their continuation byte is there, and 0xF5..0xF7
// give "Out of unicode range".
void checkUtf8(std::string_view bytes);

// The same check of a stream that arrives in pieces, with the fault and the
// offset that a check of the whole stream gives: a sequence cut by the end
// of a piece waits for the next one.
class Utf8StreamCheck {
 public:
  void add(std::string_view piece);
  // The stream has ended: a sequence still waiting is cut short.
  void finish();

  // The first fault: its description and its byte offset in the stream.
  const std::optional<std::pair<std::string, int64_t>>& fault() const { return first; }

 private:
  // The start of a sequence that the bytes so far leave unfinished.
  std::string carry;
  int64_t checked = 0;
  std::optional<std::pair<std::string, int64_t>> first;
};

// How many bytes at the end of `bytes` start a sequence that the next bytes
// may still complete: a lead byte and fewer continuation bytes than it asks
// for.
size_t unfinishedTail(std::string_view bytes);

// One character of a text that may hold any bytes. A byte that starts no
// well-formed sequence is a character of its own: U+FFFD when it is 0x80 or
// above. So any byte string can be walked and cut without splitting a
// sequence, and line feeds and carriage returns are always characters of
// their own, as no sequence can hold them.
struct Character {
  char32_t codePoint;
  size_t length;  // in bytes
};
// The character that starts at `text[at]`, for `at` below the size.
Character characterAt(std::string_view text, size_t at);
inline size_t characterLength(std::string_view text, size_t at) {
  return characterAt(text, at).length;
}
// Number of characters in `text`, counted as characterAt counts them.
size_t characterCount(std::string_view text);

// How many of the first bytes of `text` are ASCII.
size_t asciiPrefix(std::string_view text);

// The white space that trimming and number reading skip: the Unicode
// space characters plus the byte order mark.
bool isWhiteSpace(char32_t c);

// `text` without leading and trailing white space.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace dravelin
