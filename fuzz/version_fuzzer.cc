// SPDX-License-Identifier: Apache-2.0
// Fuzzes Version::fromString with arbitrary text, and the text form with
// arbitrary numbers.
//
// A text that holds only ASCII is also read by a reference written here on
// std::from_chars: both must accept the same texts and give the same numbers.
// Every version read must print as a text that reads back to an equal
// version, and so must a version made of any four 64-bit numbers.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "lib/failures.h"
#include "lib/utf8.h"
#include "lib/version.h"

namespace dravelin {
namespace {

using fuzz::require;

std::vector<std::string_view> piecesOf(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t dot; (dot = text.find('.', start)) != text.npos; start = dot + 1) {
    pieces.push_back(text.substr(start, dot - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The integer syntax for ASCII pieces: white space, a sign, decimal digits
// or "0x" and hexadecimal digits, white space. Hexadecimal without "-" may
// fill all 64 bits.
std::optional<int64_t> referenceInteger(std::string_view piece) {
  while (!piece.empty() && isAsciiSpace(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && isAsciiSpace(piece.back())) piece.remove_suffix(1);
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  int base = 10;
  if (piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
    base = 16;
    piece.remove_prefix(2);
  }
  if (piece.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(piece.data(), piece.data() + piece.size(), magnitude, base);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kSignBit) return std::nullopt;
    return magnitude == kSignBit ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (base == 10 && magnitude >= kSignBit) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void checkReadsBack(const Version& version) {
  const std::string text = version.toString();
  const Version again = Version::fromString(text);
  require(again == version, "a version's text form reads back to an equal version");
  require(again.compareTo(version) == 0 && again.hashCode() == version.hashCode(),
          "equal versions compare as 0 and hash alike");
}

bool isNumberMessage(std::string_view message) {
  return message == "Invalid number" || message == "Invalid radix-10 number" ||
         message == "Invalid radix-16 number" ||
         message == "Positive input exceeds the limit of integer" ||
         message == "Negative input exceeds the limit of integer";
}

void checkReading(std::string_view text) {
  const std::vector<std::string_view> pieces = piecesOf(text);
  // The reference's verdict: the numbers, or the first piece it rejects.
  std::optional<std::vector<int64_t>> numbers;
  std::optional<std::string_view> rejected;
  if (isAscii(text)) {
    numbers.emplace();
    for (const std::string_view piece : pieces) {
      const auto number = referenceInteger(piece);
      if (!number) {
        numbers.reset();
        rejected = piece;
        break;
      }
      numbers->push_back(*number);
    }
  }

  std::optional<Version> version;
  try {
    version = Version::fromString(text);
  } catch (const FormatFailure& failure) {
    require(!numbers, "a text the reference reads is read");
    if (rejected) require(failure.source == *rejected, "the first bad piece is reported");
    require(failure.sourceKind == FormatFailure::Source::Text, "a piece is given as text");
    bool isPiece = false;
    for (const std::string_view piece : pieces) isPiece = isPiece || piece == failure.source;
    require(isPiece, "the failure carries a whole piece");
    require(isNumberMessage(failure.message), "a number failure has a known message");
    if (failure.position) {
      require(*failure.position >= 0 &&
                  *failure.position <= static_cast<int64_t>(characterCount(failure.source)),
              "a position lies inside its piece");
    }
    require(failure.textForm().starts_with("FormatException: " + failure.message),
            "a number failure reads FormatException and its message");
    return;
  }
  require(!rejected, "a piece the reference rejects is rejected");
  if (numbers) {
    numbers->resize(std::max<size_t>(numbers->size(), 4));
    require(*version == Version((*numbers)[0], (*numbers)[1], (*numbers)[2], (*numbers)[3]),
            "a version holds the numbers of its first four pieces");
  }
  // Outside the try: reading the text form back must not fail at all.
  checkReadsBack(*version);
}

}  // namespace
}  // namespace dravelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dravelin;
  checkReading({reinterpret_cast<const char*>(data), size});

  int64_t numbers[4] = {};
  std::memcpy(numbers, data, std::min(size, sizeof numbers));
  checkReadsBack(Version(numbers[0], numbers[1], numbers[2], numbers[3]));
  return 0;
}
