// SPDX-License-Identifier: Apache-2.0
#include "lib/utf8.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "lib/failures.h"
#include "lib/messages.h"

namespace dravelin {

namespace {

// One sequence read strictly: its value and length, or the fault that
// makes it no character.
struct Sequence {
  // Zero when there is a fault.
  char32_t value;
  // One when there is a fault, so a walk can resume at the very next byte.
  size_t length;
  const char* fault;  // null for a well-formed sequence
};

Sequence sequenceAt(std::string_view bytes, size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {lead, 1, nullptr};
  if (lead < 0xC0) return {0, 1, messages::kUnexpectedExtension};
  if (lead >= 0xF8) return {0, 1, messages::kInvalidUtf8Byte};
  const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t value = lead & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return {0, 1, messages::kUnfinishedSequence};
    const auto next = static_cast<unsigned char>(bytes[at + i]);
    if ((next & 0xC0u) != 0x80u) return {0, 1, messages::kMissingExtension};
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < kSmallest[length]) return {0, 1, messages::kOverlong};
  if (value >= 0xD800 && value <= 0xDFFF) return {0, 1, messages::kEncodedSurrogate};
  if (value > 0x10FFFF) return {0, 1, messages::kOutOfRange};
  return {value, length, nullptr};
}

struct Fault {
  const char* description;  // null for no fault
  size_t offset;
};

// The first faulty sequence of `bytes`.
Fault findFault(std::string_view bytes) {
  size_t at = 0;
  while (true) {
    at += asciiPrefix(bytes.substr(at));
    // Tested after the ASCII skip, because sequenceAt needs a byte to read.
    if (at == bytes.size()) return {nullptr, 0};
    const Sequence sequence = sequenceAt(bytes, at);
    if (sequence.fault != nullptr) return {sequence.fault, at};
    at += sequence.length;
  }
}

bool isAsciiWhiteSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

void checkUtf8(std::string_view bytes) {
  const Fault fault = findFault(bytes);
  if (fault.description != nullptr) {
    throw FormatFailure(fault.description, FormatFailure::Source::Bytes, std::string(bytes),
                        static_cast<int64_t>(fault.offset));
  }
}

void Utf8StreamCheck::add(std::string_view piece) {
  if (first) return;
  std::string joined;
  std::string_view bytes = piece;
  if (!carry.empty()) {
    joined = carry + std::string(piece);
    bytes = joined;
  }
  const Fault fault = findFault(bytes);
  if (fault.description == messages::kUnfinishedSequence) {
    // Cut by the end of what has come so far, not faulty yet: the bytes to
    // come decide, with the rest of the sequence or another byte.
    carry = bytes.substr(fault.offset);
    checked += static_cast<int64_t>(fault.offset);
    return;
  }
  if (fault.description != nullptr) {
    first.emplace(fault.description, checked + static_cast<int64_t>(fault.offset));
  }
  checked += static_cast<int64_t>(bytes.size());
  carry.clear();
}

void Utf8StreamCheck::finish() {
  if (first || carry.empty()) return;
  // The stream ended inside a sequence.
  first.emplace(messages::kUnfinishedSequence, checked);
  carry.clear();
}

size_t unfinishedTail(std::string_view bytes) {
  // No sequence is longer than four bytes: a lead byte and three more.
  for (size_t back = 1; back <= std::min<size_t>(3, bytes.size()); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0u) == 0x80u) continue;
    if (byte < 0xC0 || byte >= 0xF8) return 0;
    const size_t length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    return length > back ? back : 0;
  }
  return 0;
}

Character characterAt(std::string_view text, size_t at) {
  const Sequence sequence = sequenceAt(text, at);
  // Only the first byte is consumed: E2 82 41 reads as two U+FFFD and then "A".
  if (sequence.fault != nullptr) return {U'\uFFFD', 1};
  return {sequence.value, sequence.length};
}

size_t characterCount(std::string_view text) {
  size_t count = 0;
  size_t at = 0;
  while (true) {
    // Each ASCII byte is a character.
    const size_t ascii = asciiPrefix(text.substr(at));
    count += ascii;
    at += ascii;
    if (at == text.size()) return count;
    at += characterLength(text, at);
    ++count;
  }
}

size_t asciiPrefix(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

std::string_view trimWhiteSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    // Runs of spaces can be megabytes long; ASCII needs no decoding.
    const auto lead = static_cast<unsigned char>(text[start]);
    if (lead < 0x80) {
      if (!isAsciiWhiteSpace(lead)) break;
      ++start;
      continue;
    }
    const Character c = characterAt(text, start);
    // Malformed bytes read as U+FFFD, which is not white space, so trimming stops at them.
    if (!isWhiteSpace(c.codePoint)) break;
    start += c.length;
  }
  size_t end = text.size();
  while (end > start) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!isAsciiWhiteSpace(last)) break;
      --end;
      continue;
    }
    // Step back to the start of the last character: at most three
    // continuation bytes precede it.
    size_t begin = end - 1;
    // For E3 80 80 this steps back twice to E3, giving U+3000. It never passes `start`, so text
    // already trimmed is not read again.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0u) == 0x80u) {
      --begin;
    }
    const Character c = characterAt(text, begin);
    // In C2 A0 80 the character at C2 is a two-byte space that ends before `end`; the stray 80 is
    // therefore the last character and must stay.
    if (begin + c.length != end || !isWhiteSpace(c.codePoint)) break;
    end = begin;
  }
  // Text of nothing but white space leaves `start` at the size, so the result is empty.
  return text.substr(start, end - start);
}

}  // namespace dravelin
