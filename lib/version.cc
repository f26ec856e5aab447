// SPDX-License-Identifier: Apache-2.0
#include "lib/version.h"

#include <array>
#include <charconv>
#include <limits>

#include "lib/failures.h"
#include "lib/messages.h"
#include "lib/utf8.h"

namespace dravelin {

namespace {

[[noreturn]] void failAt(std::string_view piece, const char* message, size_t position) {
  throw FormatFailure(message, FormatFailure::Source::Text, std::string(piece),
                      static_cast<int64_t>(position));
}

// Reads one piece by the integer syntax: optional white space, an optional
// sign, decimal digits or "0x" and hexadecimal digits, optional white space.
// Failure positions count characters of the piece.
int64_t readInteger(std::string_view piece) {
  const std::string_view number = trimWhiteSpace(piece);
  if (number.empty()) failAt(piece, messages::kInvalidNumber, characterCount(piece));
  // Everything in `number` before the digits is ASCII, so a position in it
  // is the number of characters of leading white space plus its own index.
  auto positionOf = [&](size_t at) {
    return characterCount(piece.substr(0, static_cast<size_t>(number.data() - piece.data()))) + at;
  };
  size_t at = 0;
  const bool negative = number[0] == '-';
  if (number[0] == '+' || negative) {
    at = 1;
    if (at == number.size()) failAt(piece, messages::kInvalidNumber, positionOf(at));
  }
  int radix = 10;
  if (number[at] == '0' && at + 1 < number.size() &&
      (number[at + 1] == 'x' || number[at + 1] == 'X')) {
    at += 2;
    if (at == number.size()) failAt(piece, messages::kInvalidNumber, positionOf(at));
    radix = 16;
  }
  const std::string_view digits = number.substr(at);
  // Every digit is looked at before the range, so a bad digit wins over a
  // value out of range.
  uint64_t magnitude = 0;
  const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, radix);
  if (read.ptr != digits.data() + digits.size()) {
    failAt(piece, radix == 16 ? messages::kInvalidRadix16 : messages::kInvalidRadix10,
           positionOf(at));
  }
  // Hexadecimal without "-" may use all 64 bits: the value then has the same
  // bit pattern as the magnitude.
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  const uint64_t limit =
      negative ? kSignBit : (radix == 16 ? std::numeric_limits<uint64_t>::max() : kSignBit - 1);
  if (read.ec == std::errc::result_out_of_range || magnitude > limit) {
    throw FormatFailure(negative ? messages::kNegativeTooLarge : messages::kPositiveTooLarge,
                        FormatFailure::Source::Text, std::string(piece));
  }
  // Conversions to a signed type wrap, so even 2^63 negated is well defined.
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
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
  size_t index = 0;
  while (true) {
    const size_t dot = text.find('.');
    // Pieces after the fourth are read for their syntax only.
    const int64_t value = readInteger(text.substr(0, dot));
    if (index < numbers.size()) numbers[index] = value;
    ++index;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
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

size_t Version::hashCode() const noexcept {
  uint64_t hash = 0;
  for (const int64_t number : {major_, minor_, patch_, build_}) {
    // Mixing after each number makes the result depend on their order.
    hash = mix(hash ^ static_cast<uint64_t>(number));
  }
  return static_cast<size_t>(hash);
}

}  // namespace dravelin
