// SPDX-License-Identifier: Apache-2.0
#include "lib/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/failures.h"

namespace dravelin {
namespace {

// Feeds texts to Version::fromString and checks the numbers, the printed form, the order and the
// hash that come out. The table-driven tests name each row's text through SCOPED_TRACE, because
// all rows share the same assertion lines. Where reading must fail, failureOf turns the thrown
// FormatFailure into a value whose message, piece and position can be compared. The static
// assertions at the end are checked by the compiler, before a test runs.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Compares through the accessors instead of operator==, and with EXPECT rather than ASSERT, so one
// call reports every number that differs. The reported lines lie in this helper, so the caller's
// SCOPED_TRACE is what tells the cases apart.
void expectVersion(const Version& version, int64_t major, int64_t minor, int64_t patch,
                   int64_t build) {
  EXPECT_EQ(version.major(), major);
  EXPECT_EQ(version.minor(), minor);
  EXPECT_EQ(version.patch(), patch);
  EXPECT_EQ(version.build(), build);
}

// The failure that reading `text` raises, or nullopt when it reads.
std::optional<FormatFailure> failureOf(std::string_view text) {
  try {
    // The version read is dropped, as only the throw matters here. An exception of another type is
    // not caught and fails the calling test.
    Version::fromString(text);
  } catch (const FormatFailure& failure) {
    // Copied into the optional, since the exception object does not outlive its handler.
    return failure;
  }
  return std::nullopt;
}

TEST(VersionTest, ReadsAndPrints) {
  struct Case {
    const char* text;
    // Built from four numbers, not by fromString, so the expectation does not depend on the code
    // under test.
    Version expected;
    const char* printed;
  };
  // Missing numbers become 0, but only a build of 0 is left out in print: "4" reads as 4, 0, 0, 0
  // and prints "4.0.0". Hexadecimal pieces print in decimal, so 0xABCDEF comes out as 11259375.
  const Case cases[] = {
      {"5.0.1.20", {5, 0, 1, 20}, "5.0.1.20"},
      {"4.0.2", {4, 0, 2, 0}, "4.0.2"},
      {"4", {4, 0, 0, 0}, "4.0.0"},
      {"5.0.1.0", {5, 0, 1, 0}, "5.0.1"},
      // Pieces after the fourth are read but dropped.
      {"1.2.3.4.5", {1, 2, 3, 4}, "1.2.3.4"},
      {"1.2.3.4.5.-0x9", {1, 2, 3, 4}, "1.2.3.4"},
      {" 7 .1", {7, 1, 0, 0}, "7.1.0"},
      {"+3.-1", {3, -1, 0, 0}, "3.-1.0"},
      {"1.2.3.-4", {1, 2, 3, -4}, "1.2.3.-4"},
      {"0x1F", {31, 0, 0, 0}, "31.0.0"},
      {"0X1f.0xa.0XaBcDeF", {31, 10, 0xABCDEF, 0}, "31.10.11259375"},
      {"0.-0.+0.00", {0, 0, 0, 0}, "0.0.0"},
      {"007.0x0.-0x0.+0x00", {7, 0, 0, 0}, "7.0.0"},
      // A long run of leading zeros is no overflow.
      {"000000000000000000000000001.0x000000000000000000000000ff", {1, 255, 0, 0}, "1.255.0"},
      {"-0000000000000000000000009223372036854775808", {kMin, 0, 0, 0}, "-9223372036854775808.0.0"},
      // White space: ASCII controls and space, U+0085, U+00A0, U+1680,
      // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF.
      {"\t\n\v\f\r 1 \xC2\x85.\xC2\xA0"
       "2\xE3\x80\x80",
       {1, 2, 0, 0},
       "1.2.0"},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "3\xE2\x80\xA8\xE2\x80\xA9."
       "\xE2\x80\xAF\xE2\x81\x9F-4\xEF\xBB\xBF",
       {3, -4, 0, 0},
       "3.-4.0"},
      {"\xC2\xA0-0x10\xE3\x80\x80", {-16, 0, 0, 0}, "-16.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Version version = Version::fromString(c.text);
    EXPECT_EQ(version, c.expected);
    EXPECT_EQ(version.toString(), c.printed);
  }
}

TEST(VersionTest, ReadsTheLimitsOfSixtyFourBits) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  // The bound depends on sign and radix: 2^63 - 1 for decimal without "-", 2^63 with "-", and 2^64
  // - 1 for hexadecimal without "-". So "-0x8000000000000000" has the magnitude 2^63 and gives
  // kMin, while "0xFFFFFFFFFFFFFFFF" becomes -1. Leading zeros add nothing to the magnitude.
  const Case cases[] = {
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775807", kMin + 1},
      {"0x7FFFFFFFFFFFFFFF", kMax},
      {"-0x8000000000000000", kMin},
      {"-0x7fffffffffffffff", -kMax},
      // Hexadecimal without "-" wraps around to the same bit pattern.
      {"0x8000000000000000", kMin},
      {"0xFFFFFFFFFFFFFFFF", -1},
      {"+0xfffffffffffffffe", -2},
      {"0x000000000000000000FFFFFFFFFFFFFFFF", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expectVersion(Version::fromString(c.text), c.expected, 0, 0, 0);
    // The same piece after a dot: the limits hold for a later number as they do for the first.
    expectVersion(Version::fromString(std::string("1.") + c.text), 1, c.expected, 0, 0);
  }
  EXPECT_EQ(Version(kMin, kMax, -1, 1).toString(), "-9223372036854775808.9223372036854775807.-1.1");
}

TEST(VersionTest, BadPieceFailsWithItsTextForm) {
  struct Case {
    const char* piece;
    const char* textForm;
  };
  // The message counts characters from 1, the failure's position from 0. In " -1a" one space and
  // the sign come before the digits, so the position is 2, shown as character 3 with two spaces
  // before the caret. A bad digit is reported where the digits start, so "12x" points at the 1.
  // Only one sign and the "0x" prefix are skipped, which leaves "+1" of "++1" and all of "0b1" to
  // fail as decimal digits.
  const Case cases[] = {
      {"", "FormatException: Invalid number (at character 1)\n\n^\n"},
      {"   ", "FormatException: Invalid number (at character 4)\n   \n   ^\n"},
      {"-", "FormatException: Invalid number (at character 2)\n-\n ^\n"},
      {" + ", "FormatException: Invalid number (at character 3)\n + \n  ^\n"},
      {"0x", "FormatException: Invalid number (at character 3)\n0x\n  ^\n"},
      {" -0X ", "FormatException: Invalid number (at character 5)\n -0X \n    ^\n"},
      {"12x", "FormatException: Invalid radix-10 number (at character 1)\n12x\n^\n"},
      {" -1a", "FormatException: Invalid radix-10 number (at character 3)\n -1a\n  ^\n"},
      {"1 2", "FormatException: Invalid radix-10 number (at character 1)\n1 2\n^\n"},
      {"++1", "FormatException: Invalid radix-10 number (at character 2)\n++1\n ^\n"},
      {"1e3", "FormatException: Invalid radix-10 number (at character 1)\n1e3\n^\n"},
      {"0b1", "FormatException: Invalid radix-10 number (at character 1)\n0b1\n^\n"},
      {"x", "FormatException: Invalid radix-10 number (at character 1)\nx\n^\n"},
      {"0xg", "FormatException: Invalid radix-16 number (at character 3)\n0xg\n  ^\n"},
      {"-0x1g", "FormatException: Invalid radix-16 number (at character 4)\n-0x1g\n   ^\n"},
      {"0x-1", "FormatException: Invalid radix-16 number (at character 3)\n0x-1\n  ^\n"},
      {"0x 1", "FormatException: Invalid radix-16 number (at character 3)\n0x 1\n  ^\n"},
      // Positions count characters, not bytes, of non-ASCII white space.
      {"\xC2\xA0x", "FormatException: Invalid radix-10 number (at character 2)\n\xC2\xA0x\n ^\n"},
      {"\xE3\x80\x80\xE3\x80\x80"
       "0xZ",
       "FormatException: Invalid radix-16 number (at character 5)\n"
       "\xE3\x80\x80\xE3\x80\x80"
       "0xZ\n    ^\n"},
      {"\xE3\x80\x80-\xE3\x80\x80",
       "FormatException: Invalid number (at character 3)\n\xE3\x80\x80-\xE3\x80\x80\n  ^\n"},
      {"\xE3\x80\x80\xC2\xA0",
       "FormatException: Invalid number (at character 3)\n\xE3\x80\x80\xC2\xA0\n  ^\n"},
      // A digit of another script is no decimal digit.
      {"\xD9\xA1", "FormatException: Invalid radix-10 number (at character 1)\n\xD9\xA1\n^\n"},
      // A long run with a bad character reports the bad character.
      {"123456789012345678901234x",
       "FormatException: Invalid radix-10 number (at character 1)\n"
       "123456789012345678901234x\n^\n"},
      // Beyond the range: the piece without a position.
      {"99999999999999999999",
       "FormatException: Positive input exceeds the limit of integer\n99999999999999999999"},
      {"9223372036854775808",
       "FormatException: Positive input exceeds the limit of integer\n9223372036854775808"},
      {"-9223372036854775809",
       "FormatException: Negative input exceeds the limit of integer\n-9223372036854775809"},
      {"0x10000000000000000",
       "FormatException: Positive input exceeds the limit of integer\n0x10000000000000000"},
      {"-0x8000000000000001",
       "FormatException: Negative input exceeds the limit of integer\n-0x8000000000000001"},
      {"-0xFFFFFFFFFFFFFFFF",
       "FormatException: Negative input exceeds the limit of integer\n-0xFFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    // The pieces contain no dot, so fromString hands each one whole to the integer reader.
    const std::optional<FormatFailure> failure = failureOf(c.piece);
    // ASSERT leaves the test here, because reading through an empty optional below would be
    // undefined.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->sourceKind, FormatFailure::Source::Text);
    // The source is the piece as written, with its white space, not the trimmed number.
    EXPECT_EQ(failure->source, c.piece);
    EXPECT_EQ(failure->textForm(), c.textForm);
  }
}

TEST(VersionTest, FailureCarriesTheFirstBadPiece) {
  struct Case {
    const char* text;
    const char* piece;
    const char* message;
  };
  // Pieces are read from left to right and the first failure ends the reading, so in
  // "1.2.99999999999999999999.z" the third piece is reported and "z" is not reached. A dot always
  // has a piece on both sides: "4.0.2." ends in an empty fourth piece, ".1" starts with an empty
  // first one.
  const Case cases[] = {
      {"1.2.3.4.x", "x", "Invalid radix-10 number"},  // the fifth piece is read too
      {"4..2", "", "Invalid number"},
      {"4.0.2.", "", "Invalid number"},
      {".1", "", "Invalid number"},
      {"1.a.b", "a", "Invalid radix-10 number"},
      {"1.0x.99999999999999999999", "0x", "Invalid number"},
      {"1.2.99999999999999999999.z", "99999999999999999999",
       "Positive input exceeds the limit of integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<FormatFailure> failure = failureOf(c.text);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->source, c.piece);
    EXPECT_EQ(failure->message, c.message);
  }
}

// Past the range, the rest of a long run of digits is still checked for a
// bad character: one anywhere in it, at either end, just below "0" or
// above "9", still wins.
TEST(VersionTest, BadCharacterAfterTooManyDigitsWins) {
  // Nineteen sevens still fit into 64 bits and twenty do not, so these lengths put the bad
  // character both before and after the point where the magnitude overflows.
  for (size_t length = 19; length <= 60; ++length) {
    for (const char bad : {'/', ':', 'x', '\xC3'}) {
      for (size_t at = 18; at < length; ++at) {
        std::string piece(length, '7');
        piece[at] = bad;
        const std::optional<FormatFailure> failure = failureOf(piece);
        ASSERT_TRUE(failure.has_value()) << piece;
        EXPECT_EQ(failure->message, "Invalid radix-10 number") << piece;
        // The position is where the digits start, 0 here, wherever the bad character stands.
        EXPECT_EQ(failure->position, 0) << piece;
      }
    }
    // Nineteen nines fit into 64 unsigned bits but exceed 2^63 - 1; from twenty on, the conversion
    // itself overflows. Both ways must end in the same message.
    const std::optional<FormatFailure> failure = failureOf(std::string(length, '9'));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "Positive input exceeds the limit of integer");
  }
}

TEST(VersionTest, OrdersFieldByFieldAsNumbers) {
  struct Case {
    Version left;
    Version right;
    int expected;
  };
  // As text "5.10.0" would sort before "5.9.0"; as numbers 10 is above 9. In the row with build
  // 100 the patch decides, 3 against 4, before the builds are looked at.
  const Case cases[] = {
      {Version::fromString("4.0.2.303"), Version::fromString("5.0.0.1"), -1},
      {Version::fromString("5.0.1"), Version::fromString("5.0.1.1"), -1},
      {Version::fromString("-1.0.0"), Version::fromString("0.0.0"), -1},
      {Version::fromString("5.10.0"), Version::fromString("5.9.0"), 1},
      {Version::fromString("5.0.1.0"), Version::fromString("5.0.1"), 0},
      {{1, 2, 3, 100}, {1, 2, 4, 0}, -1},
      // Far-apart numbers give exactly -1 or 1 and never overflow.
      {{kMin, 0, 0, 0}, {kMax, 0, 0, 0}, -1},
      {{0, 0, 0, kMax}, {0, 0, 0, kMin}, 1},
      {{0, 0, 0, 0}, {0, 0, 0, 1000}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.toString() + " vs " + c.right.toString());
    EXPECT_EQ(c.left.compareTo(c.right), c.expected);
    // Swapping the sides must flip the sign, and 0 stays 0.
    EXPECT_EQ(c.right.compareTo(c.left), -c.expected);
    // The operators are defined apart from compareTo, so their agreement with it is checked too.
    EXPECT_EQ(c.left == c.right, c.expected == 0);
    EXPECT_EQ(c.left < c.right, c.expected < 0);
  }
}

TEST(VersionTest, SortsNewestLast) {
  std::vector<Version> versions = {
      Version::fromString("5.0.1.20"), Version::fromString("4.0.2.303"),
      Version::fromString("5.10.0"),   Version::fromString("5.0.1"),
      Version::fromString("5.9.0"),    Version::fromString("-1.0.0"),
  };
  // The comparison must be strict: with <= 0, equal versions would each come before the other,
  // which std::sort does not allow.
  std::sort(versions.begin(), versions.end(),
            [](const Version& a, const Version& b) { return a.compareTo(b) < 0; });
  std::vector<std::string> printed;
  printed.reserve(versions.size());
  for (const Version& v : versions) printed.push_back(v.toString());
  EXPECT_EQ(printed, (std::vector<std::string>{"-1.0.0", "4.0.2.303", "5.0.1", "5.0.1.20", "5.9.0",
                                               "5.10.0"}));
}

TEST(VersionTest, EqualVersionsHashAlike) {
  const Version a = Version::fromString("5.0.1.0");
  const Version b = Version::fromString("5.0.1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  // The std::hash specialization is what unordered containers use.
  EXPECT_EQ(std::hash<Version>{}(a), a.hashCode());
  EXPECT_EQ(a.toString(), b.toString());

  // The order of the numbers matters to equality and to the hash.
  const Version swapped(2, 1, 0, 0);
  const Version straight(1, 2, 0, 0);
  EXPECT_NE(swapped, straight);
  // Unequal versions may share a hash in general. The hash has no random seed, though, so this
  // result for fixed numbers does not change from run to run.
  EXPECT_NE(swapped.hashCode(), straight.hashCode());
  // Mixing 0 gives 0, so leading zeros leave the hash at 0: the first version's 1 is mixed once,
  // the second's four times.
  EXPECT_NE(Version(0, 0, 0, 1).hashCode(), Version(1, 0, 0, 0).hashCode());

  // Five entries make three: a equals b, and straight equals the last one.
  const std::unordered_set<Version> set = {a, b, swapped, straight, Version(1, 2, 0, 0)};
  EXPECT_EQ(set.size(), 3u);
}

// A version compares with versions only, never with its own text form.
static_assert(!std::equality_comparable_with<Version, std::string>);
static_assert(!std::equality_comparable_with<Version, std::string_view>);
// The constructor takes four numbers and fromString must be called by name, so a lone integer does
// not turn into a version.
static_assert(!std::equality_comparable_with<Version, int64_t>);

}  // namespace
}  // namespace dravelin
