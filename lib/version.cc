// SPDX-License-Identifier: Apache-2.0
#include "lib/version.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "lib/failures.h"
#include "lib/large_pages.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

constexpr unsigned char kNoDigit = 0xFF;

// Value of every byte as a digit of radix up to 16, or kNoDigit.
constexpr std::array<unsigned char, 256> kDigitValues = [] {
  std::array<unsigned char, 256> values{};
  values.fill(kNoDigit);
  for (size_t c = 0; c < 10; ++c) values['0' + c] = static_cast<unsigned char>(c);
  for (size_t c = 0; c < 6; ++c) {
    values['a' + c] = static_cast<unsigned char>(10 + c);
    values['A' + c] = static_cast<unsigned char>(10 + c);
  }
  return values;
}();

// The offset of the first byte at or after `at` that is no decimal digit,
// or a little before it: eight bytes are tested at once.
size_t skipDecimalDigits(std::string_view text, size_t at) {
  constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0u;
  constexpr uint64_t kThrees = 0x3030303030303030u;
  constexpr uint64_t kSixes = 0x0606060606060606u;
  while (text.size() - at >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    // A digit is 0x30 to 0x39: its high nibble is 3, and stays 3 when 6 is
    // added to its low one. Bytes of 0x30 to 0x3F cannot carry into their
    // neighbours.
    if ((word & kHighNibbles) != kThrees || ((word + kSixes) & kHighNibbles) != kThrees) break;
    at += 8;
  }
  return at;
}

enum class Sign { Positive, Negative };

enum class Reading { Ok, BadDigit, BeyondLimit };

// Reads `digits` (not empty) in radix `Radix` into `value`. The magnitude is
// gathered unsigned so that no step can overflow a signed integer. Every
// digit is checked before the range, so a bad digit always wins over a
// value out of range.
template <unsigned Radix>
Reading readDigits(std::string_view digits, Sign sign, int64_t& value) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kCutoff = kMax / Radix;
  constexpr uint64_t kLastDigit = kMax % Radix;
  uint64_t magnitude = 0;
  bool beyond = false;
  for (size_t at = 0; at < digits.size(); ++at) {
    const unsigned digit = kDigitValues[static_cast<unsigned char>(digits[at])];
    if (digit >= Radix) return Reading::BadDigit;
    if (magnitude > kCutoff || (magnitude == kCutoff && digit > kLastDigit)) {
      // Out of range whatever follows: only a bad digit can still change
      // the outcome, and a piece can hold megabytes of digits.
      if constexpr (Radix == 10) at = skipDecimalDigits(digits, at + 1) - 1;
      beyond = true;
    } else {
      magnitude = magnitude * Radix + digit;
    }
  }
  // Hexadecimal without "-" may use all 64 bits; the value then has the
  // same bit pattern as the unsigned magnitude.
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  const uint64_t limit = sign == Sign::Negative ? kSignBit : (Radix == 16 ? kMax : kSignBit - 1);
  if (beyond || magnitude > limit) return Reading::BeyondLimit;
  // Conversions to a signed type wrap, so even 2^63 negated is well defined.
  value = static_cast<int64_t>(sign == Sign::Negative ? 0 - magnitude : magnitude);
  return Reading::Ok;
}

// The failure's own copy of the piece, which can be megabytes long: in huge
// pages where it is, since touching fresh memory costs more than copying.
std::string copyOf(std::string_view piece) {
  std::string copy;
  copy.reserve(piece.size());
  adviseLargePages(copy.data(), piece.size());
  copy.append(piece);
  return copy;
}

[[noreturn]] void failAt(std::string_view piece, const char* message, size_t position) {
  throw FormatFailure(message, FormatFailure::Source::Text, copyOf(piece),
                      static_cast<int64_t>(position));
}

// Reads one piece by the integer syntax: optional white space, an optional
// sign, decimal digits or "0x" and hexadecimal digits, optional white space.
// Failure positions count characters of the piece.
int64_t readInteger(std::string_view piece) {
  // Nearly every piece is a few plain digits, which need none of the checks
  // below: eighteen digits cannot overflow.
  if (!piece.empty() && piece.size() <= 18 &&
      std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t value = 0;
    for (const char c : piece) value = value * 10 + (c - '0');
    return value;
  }
  const std::string_view number = trimWhiteSpace(piece);
  if (number.empty()) failAt(piece, "Invalid number", characterCount(piece));
  // Everything in `number` before the digits is ASCII, so a position in it
  // is the number of characters of leading white space plus its own index.
  auto positionOf = [&](size_t at) {
    return characterCount(piece.substr(0, static_cast<size_t>(number.data() - piece.data()))) + at;
  };

  size_t at = 0;
  Sign sign = Sign::Positive;
  if (number[0] == '+' || number[0] == '-') {
    if (number[0] == '-') sign = Sign::Negative;
    at = 1;
    if (at == number.size()) failAt(piece, "Invalid number", positionOf(at));
  }
  unsigned radix = 10;
  if (number[at] == '0' && at + 1 < number.size() &&
      (number[at + 1] == 'x' || number[at + 1] == 'X')) {
    at += 2;
    if (at == number.size()) failAt(piece, "Invalid number", positionOf(at));
    radix = 16;
  }
  int64_t value = 0;
  const Reading reading = radix == 16 ? readDigits<16>(number.substr(at), sign, value)
                                      : readDigits<10>(number.substr(at), sign, value);

  switch (reading) {
    case Reading::Ok:
      return value;
    case Reading::BadDigit:
      failAt(piece, radix == 16 ? "Invalid radix-16 number" : "Invalid radix-10 number",
             positionOf(at));
    case Reading::BeyondLimit:
      break;
  }
  throw FormatFailure(sign == Sign::Negative ? "Negative input exceeds the limit of integer"
                                             : "Positive input exceeds the limit of integer",
                      FormatFailure::Source::Text, copyOf(piece));
}

// Finalizer of splitmix64: spreads every input bit over the whole word.
uint64_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace

Version Version::fromString(std::string_view text) {
  std::array<int64_t, 4> numbers{};
  const char* at = text.data();
  const char* const end = at + text.size();
  if (readPlainVersion(at, end, numbers) && at == end) {
    return Version(numbers[0], numbers[1], numbers[2], numbers[3]);
  }
  numbers = {};
  size_t index = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Pieces after the fourth are read for their syntax only.
    const int64_t value = readInteger(piece);
    if (index < numbers.size()) numbers[index] = value;
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Version(numbers[0], numbers[1], numbers[2], numbers[3]);
}

std::string Version::toString() const {
  std::string text = std::to_string(major_);
  text += '.';
  text += std::to_string(minor_);
  text += '.';
  text += std::to_string(patch_);
  if (build_ != 0) {
    text += '.';
    text += std::to_string(build_);
  }
  return text;
}

int Version::compareTo(const Version& other) const {
  const std::array<int64_t, 4> mine{major_, minor_, patch_, build_};
  const std::array<int64_t, 4> theirs{other.major_, other.minor_, other.patch_, other.build_};
  for (size_t i = 0; i < mine.size(); ++i) {
    if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
  }
  return 0;
}

size_t Version::hashCode() const noexcept {
  uint64_t hash = 0;
  for (const int64_t number : {major_, minor_, patch_, build_}) {
    // Mixing after each number makes the result depend on their order.
    hash = mix(hash ^ static_cast<uint64_t>(number));
  }
  return static_cast<size_t>(hash);
}

// Eighteen digits cannot overflow, so the pass checks nothing beyond them.
bool readPlainVersion(const char*& at, const char* end, std::array<int64_t, 4>& numbers) {
  size_t index = 0;
  size_t digits = 0;
  int64_t value = 0;
  for (; at != end && *at != '-'; ++at) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      if (++digits > 18) return false;
      value = value * 10 + (c - '0');
    } else if (c == '.' && digits > 0 && index < 3) {
      numbers[index++] = value;
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  numbers[index] = value;
  return true;
}

}  // namespace dravelin
