// SPDX-License-Identifier: Apache-2.0
#pragma once

// Strict UTF-8 checking of the bytes that a started program printed.

#include <string>
#include <string_view>

namespace dravelin {

// Returns `bytes` themselves, moved and never copied, when they are strict
// UTF-8: every character in its shortest form, no encoded surrogate
// (U+D800..U+DFFF), nothing above U+10FFFF, no sequence cut short by the end.
// A byte order mark is an ordinary character and is kept.
//
// Otherwise throws FormatFailure(description, Source::Bytes, bytes, offset)
// for the first faulty sequence. The offset is always the byte offset at which
// that sequence starts (its lead byte), whatever byte inside it is wrong.
// The shape of a sequence is checked before its value:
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
std::string decodeUtf8(std::string bytes);

// The same check for bytes held elsewhere: returns when they are strict
// UTF-8, and otherwise throws the same FormatFailure, carrying a copy.
void checkUtf8(std::string_view bytes);

// How many of the first bytes of `bytes` are strict UTF-8, ending where a
// sequence ends: all of them, or up to the first faulty sequence or the
// last one, if the end cuts it short. For bytes that arrive piece by piece:
// what it accepts checkUtf8 accepts too, wherever the bytes after it go on.
size_t utf8Prefix(std::string_view bytes);

}  // namespace dravelin
