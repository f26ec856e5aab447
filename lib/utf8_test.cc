// SPDX-License-Identifier: Apache-2.0
#include "lib/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/failures.h"

namespace dravelin {
namespace {

struct Fault {
  std::string description;
  int64_t offset;
  bool operator==(const Fault&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Fault& fault) {
  return out << fault.description << " at " << fault.offset;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text += digits[b >> 4];
    text += digits[b & 15];
    text += ' ';
  }
  return text;
}

// What checkUtf8 reports for `bytes`: no fault, or its description and offset.
std::optional<Fault> faultOf(const std::string& bytes) {
  try {
    checkUtf8(bytes);
    return std::nullopt;
  } catch (const FormatFailure& failure) {
    EXPECT_EQ(failure.sourceKind, FormatFailure::Source::Bytes);
    EXPECT_EQ(failure.source, bytes);
    return Fault{failure.message, failure.position.value_or(-1)};
  }
}

// An independent reading of the same rules: the sequence length comes from
// the count of leading one bits, and a value is overlong when the shortest
// encoding of it is shorter than the sequence that carried it.
size_t leadingOnes(unsigned char b) {
  size_t ones = 0;
  while (ones < 8 && (b & (0x80u >> ones)) != 0) ++ones;
  return ones;
}

size_t shortestLength(char32_t value) {
  if (value < (1u << 7)) return 1;
  if (value < (1u << 11)) return 2;
  if (value < (1u << 16)) return 3;
  return 4;
}

std::optional<Fault> referenceFaultOf(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const auto fault = [&](const char* description) {
      return Fault{description, static_cast<int64_t>(at)};
    };
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const size_t ones = leadingOnes(lead);
    if (ones == 0) {
      ++at;
      continue;
    }
    if (ones == 1) return fault("Unexpected extension byte");
    if (ones > 4) return fault("Invalid UTF-8 byte");
    char32_t value = lead & (0x7Fu >> ones);
    for (size_t i = 1; i < ones; ++i) {
      if (at + i == bytes.size()) return fault("Unfinished UTF-8 octet sequence");
      const auto next = static_cast<unsigned char>(bytes[at + i]);
      if (leadingOnes(next) != 1) return fault("Missing extension byte");
      value = value * 64 + (next - 0x80u);
    }
    if (shortestLength(value) < ones) return fault("Overlong encoding");
    if (value >= 0xD800 && value < 0xE000) return fault("Encoded surrogate");
    if (value >= 0x110000) return fault("Out of unicode range");
    at += ones;
  }
  return std::nullopt;
}

TEST(CheckUtf8, AcceptsEdgesOfEachSequenceLength) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty input", ""},
      {"NUL", std::string("a\0b", 3)},
      {"U+007F", "\x7F"},
      {"U+0080", "\xC2\x80"},
      {"U+07FF", "\xDF\xBF"},
      {"U+0800", "\xE0\xA0\x80"},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF"},
      {"U+E000, above the surrogates", "\xEE\x80\x80"},
      {"U+FFFF", "\xEF\xBF\xBF"},
      {"U+10000", "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
      {"byte order mark", "\xEF\xBB\xBFtext"},
      {"mixed text", "Demo-5.1.3.85 \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(checkUtf8(bytes));
  }
}

TEST(CheckUtf8, ReportsEachFaultWithItsDescriptionAndStartOffset) {
  struct Case {
    std::string bytes;
    Fault fault;
  };
  // A literal is split where a hex escape must end.
  // clang-format off
  const std::vector<Case> cases = {
      {"\x80", {"Unexpected extension byte", 0}},
      {"ab\xBF" "cd", {"Unexpected extension byte", 2}},
      {"\xC3\xA9\x80", {"Unexpected extension byte", 2}},
      {"\xF8\x88\x80\x80\x80", {"Invalid UTF-8 byte", 0}},
      {"x\xFF", {"Invalid UTF-8 byte", 1}},
      {"xy\xFE", {"Invalid UTF-8 byte", 2}},
      {"\xC3" "A", {"Missing extension byte", 0}},
      {"\xC3\xC3\xA9", {"Missing extension byte", 0}},
      {"ab\xE2\x82" "A", {"Missing extension byte", 2}},
      {"\xF0\x9F\x98" "A", {"Missing extension byte", 0}},
      {"\xC3", {"Unfinished UTF-8 octet sequence", 0}},
      {"ab\xE2\x82", {"Unfinished UTF-8 octet sequence", 2}},
      {"\xF0\x9F\x98", {"Unfinished UTF-8 octet sequence", 0}},
      {"\xC0\x80", {"Overlong encoding", 0}},
      {"/\xC0\xAF", {"Overlong encoding", 1}},
      {"\xC1\xBF", {"Overlong encoding", 0}},
      {"\xE0\x9F\xBF", {"Overlong encoding", 0}},
      {"\xF0\x8F\xBF\xBF", {"Overlong encoding", 0}},
      {"\xED\xA0\x80", {"Encoded surrogate", 0}},
      {"a\xED\xBF\xBF", {"Encoded surrogate", 1}},
      {"\xED\xA0\xBD\xED\xB8\x80", {"Encoded surrogate", 0}},
      {"\xF4\x90\x80\x80", {"Out of unicode range", 0}},
      {"\xF5\x80\x80\x80", {"Out of unicode range", 0}},
      {"\xF7\xBF\xBF\xBF", {"Out of unicode range", 0}},
      // The shape of a sequence is judged before its value.
      {"\xE0\x80", {"Unfinished UTF-8 octet sequence", 0}},
      {"\xED\xA0" "A", {"Missing extension byte", 0}},
      {"\xF5\x80", {"Unfinished UTF-8 octet sequence", 0}},
      // Only the first fault counts.
      {"\xC3" "A\xFF", {"Missing extension byte", 0}},
      {"ok\xC0\x80\xED\xA0\x80", {"Overlong encoding", 2}},
  };
  // clang-format on
  for (const auto& [bytes, fault] : cases) {
    SCOPED_TRACE(hex(bytes));
    EXPECT_EQ(faultOf(bytes), std::optional<Fault>(fault));
  }
}

TEST(CheckUtf8, FindsAFaultAtEveryPositionOfAnAsciiRun) {
  // Crosses the boundaries of the eight-byte steps over ASCII.
  for (size_t position = 0; position < 26; ++position) {
    std::string bytes(26, 'a');
    bytes[position] = '\xFF';
    SCOPED_TRACE(position);
    EXPECT_EQ(faultOf(bytes),
              std::optional<Fault>({"Invalid UTF-8 byte", static_cast<int64_t>(position)}));
    bytes[position] = '\xC3';
    const bool last = position + 1 == bytes.size();
    EXPECT_EQ(faultOf(bytes), std::optional<Fault>({last ? "Unfinished UTF-8 octet sequence"
                                                         : "Missing extension byte",
                                                    static_cast<int64_t>(position)}));
  }
  for (size_t position = 0; position < 24; ++position) {
    std::string bytes(24, 'a');
    bytes.replace(position, 1, "\xF0\x9F\x98\x80");
    SCOPED_TRACE(position);
    EXPECT_EQ(faultOf(bytes), std::nullopt);
    EXPECT_EQ(
        faultOf(bytes.substr(0, position + 3)),
        std::optional<Fault>({"Unfinished UTF-8 octet sequence", static_cast<int64_t>(position)}));
  }
}

TEST(CheckUtf8, AgreesWithTheReferenceOnEveryShortSequence) {
  // Every string of one and two bytes, also behind an ASCII run so that
  // offsets past the eight-byte steps are seen, and three- and four-byte
  // strings with every first and second byte and representative later bytes.
  const std::string prefix = "abcdefghi";
  const unsigned char later[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xBF, 0xC0, 0xC3, 0xF0, 0xFF};
  size_t mismatches = 0;
  size_t faults = 0;
  auto check = [&](const std::string& bytes) {
    std::vector<std::string> inputs = {bytes};
    if (bytes.size() <= 2) inputs.push_back(prefix + bytes);
    for (const std::string& input : inputs) {
      const auto expected = referenceFaultOf(input);
      const auto actual = faultOf(input);
      if (expected) ++faults;
      if (actual != expected && ++mismatches <= 20) {
        ADD_FAILURE() << hex(input) << ": got "
                      << (actual ? actual->description : std::string("valid")) << ", expected "
                      << (expected ? expected->description : std::string("valid"));
      }
    }
  };
  for (unsigned first = 0; first < 256; ++first) {
    const auto a = static_cast<char>(first);
    check(std::string(1, a));
    for (unsigned second = 0; second < 256; ++second) {
      const auto b = static_cast<char>(second);
      check({a, b});
      if (first < 0xE0) continue;
      for (const unsigned char third : later) {
        const auto c = static_cast<char>(third);
        check({a, b, c});
        if (first < 0xF0 || first > 0xF7) continue;
        for (const char fourth : {'\x41', '\x80', '\xBF'}) {
          check({a, b, c, fourth});
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The sweep must have seen faults of every kind, not just valid input.
  EXPECT_GT(faults, 50000u);
}

// A stream checked in two pieces, cut anywhere, a four-byte sequence after
// any of its bytes too, gives what a check of the whole gives.
TEST(Utf8StreamCheck, PiecesCutAnywhereGiveTheWholesFault) {
  const std::string samples[] = {
      "plain ascii",
      "\xF0\x9F\x98\x80 four bytes, \xE2\x82\xAC three, \xC3\xA9 two",
      "ok \xF0\x9F\x98",         // cut short at the end
      "ok \xF0\x9F\x98x",        // a byte that is no continuation
      "\xE2\x82\xAC then \xFF",  // an invalid byte after a good sequence
      "\xED\xA0\x80",            // an encoded surrogate
      "a\x80",                   // a continuation byte with no lead
      "\xE8\xED",                // a lead after a lead: missing, not unfinished
      "\xF0\x9F\x98\xF0",        // the same after two continuation bytes
  };
  for (const std::string& sample : samples) {
    const std::optional<Fault> whole = faultOf(sample);
    for (size_t cut = 0; cut <= sample.size(); ++cut) {
      Utf8StreamCheck stream;
      stream.add(std::string_view(sample).substr(0, cut));
      stream.add(std::string_view(sample).substr(cut));
      stream.finish();
      const auto& fault = stream.fault();
      ASSERT_EQ(fault.has_value(), whole.has_value()) << "cut at " << cut << " of " << sample;
      if (fault) {
        EXPECT_EQ(fault->first, whole->description) << "cut at " << cut;
        EXPECT_EQ(fault->second, whole->offset) << "cut at " << cut;
      }
    }
  }
}

TEST(CheckUtf8, FailureCarriesTheBytesAndShowsTheOffset) {
  const std::string bytes = "hello\xFFworld";
  try {
    checkUtf8(bytes);
    FAIL() << "no failure";
  } catch (const FormatFailure& failure) {
    EXPECT_EQ(failure.textForm(), "FormatException: Invalid UTF-8 byte (at offset 5)");
    EXPECT_EQ(failure.source, bytes);
  }
}

TEST(CheckUtf8, FindsAFaultFarIntoALargeInput) {
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += "Demo-5.1.3.85-base-aarch64 \xC3\xA9\n";
  const auto fault = static_cast<int64_t>(bytes.size());
  EXPECT_EQ(faultOf(bytes), std::nullopt);
  bytes += "\xED\xB0\x80";
  EXPECT_EQ(faultOf(bytes), std::optional<Fault>({"Encoded surrogate", fault}));
}

}  // namespace
}  // namespace dravelin

namespace dravelin {
namespace {}  // namespace
}  // namespace dravelin

namespace dravelin {
namespace {}  // namespace
}  // namespace dravelin

namespace dravelin {
namespace {

// Any bytes are walked by characters: a byte that starts no well-formed
// sequence is one character, U+FFFD.
TEST(CharacterWalk, ReadsOneCharacterWhateverTheBytes) {
  const struct {
    std::string text;
    size_t at;
    char32_t codePoint;
    size_t length;
  } cases[] = {
      {"a", 0, U'a', 1},
      {"\xC3\xA9", 0, U'\u00E9', 2},
      {"a\xE2\x82\xAC", 1, U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"\xE2\x82", 0, U'\uFFFD', 1},
      {"\xE2\x82\n", 0, U'\uFFFD', 1},
      {"\xE2\x82\n", 2, U'\n', 1},
      {"\x80", 0, U'\uFFFD', 1},
      {"\xC0\xA0", 0, U'\uFFFD', 1},
      {"\xED\xA0\x80", 0, U'\uFFFD', 1},
      {"\xF4\x90\x80\x80", 0, U'\uFFFD', 1},
      {"\xEF\xBF\xBD", 0, U'\uFFFD', 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.text) + "at " + std::to_string(c.at));
    const Character character = characterAt(c.text, c.at);
    EXPECT_EQ(character.codePoint, c.codePoint);
    EXPECT_EQ(character.length, c.length);
    EXPECT_EQ(characterLength(c.text, c.at), c.length);
  }
}

TEST(CharacterWalk, CountsAndAsciiRunsAcrossEightByteSteps) {
  const std::string ascii(100, 'a');
  const struct {
    std::string text;
    size_t characters;
    size_t ascii;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4, 1},
      {"\xE2\x82", 2, 0},
      {ascii + "\xC3\xA9" + ascii, 201, 100},
      {ascii.substr(0, 7) + "\xE2\x82\xAC" + ascii.substr(0, 14) + "\xE2\x82", 24, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.text.substr(0, 24)));
    EXPECT_EQ(characterCount(c.text), c.characters);
    EXPECT_EQ(asciiPrefix(c.text), c.ascii);
  }
  for (size_t position = 0; position < 20; ++position) {
    std::string text(20, 'a');
    text[position] = '\x80';
    EXPECT_EQ(asciiPrefix(text), position);
  }
}

TEST(CharacterWalk, TrimWhiteSpaceHandlesUnicodeSpaces) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {" \t\r\n x y \r\n", "x y"},
      {"\u00a0\u3000x\u2028\ufeff", "x"},
      {"\u00a0", ""},
      {"", ""},
      // A stray byte is no space, even where its value is that of one.
      {"\x85x\xa0", "\x85x\xa0"},
      // An overlong form of a space is no space either.
      {"\xc0\xa0x", "\xc0\xa0x"},
      {std::string(100, ' ') + "\t\u3000" + std::string(13, ' ') + "x ", "x"},
      // A stray byte stops the trimming even after a long run of spaces.
      {std::string(16, ' ') + "\xa0" + std::string(16, ' '), "\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.text), c.trimmed) << hex(c.text);
}

}  // namespace
}  // namespace dravelin
