// SPDX-License-Identifier: Apache-2.0
#include "lib/failures.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace dravelin {
namespace {

using Source = FormatFailure::Source;

// Pins the exact text that each failure kind shows, down to trailing spaces and line feeds. The
// simple kinds are compared one by one; format failures go through tables, since their text
// depends on where the position lies in the source. There the expected text holds the shown part
// of the line and, when the position is usable, a caret line below it. Positions in text sources
// are character indexes from 0, while the message counts from 1.
TEST(FailureTextTest, PlainFailureKeepsTrailingSpaceForEmptyMessage) {
  EXPECT_EQ(PlainFailure("boom").textForm(), "Exception: boom");
  EXPECT_EQ(PlainFailure("").textForm(), "Exception: ");
  EXPECT_EQ(PlainFailure("two\nlines\n").textForm(), "Exception: two\nlines\n");
}

TEST(FailureTextTest, FileFailureWithAndWithoutSystemError) {
  EXPECT_EQ(FileFailure("Key file does not exist", "k.pem").textForm(),
            "FileSystemException: Key file does not exist, path = 'k.pem'");
  // The words for 36 come from strerror(), so this expectation holds for Linux error numbers and
  // the C library's untranslated messages.
  EXPECT_EQ(FileFailure("Cannot check existence of file", "x", OsError::fromErrno(36)).textForm(),
            "FileSystemException: Cannot check existence of file, path = 'x' "
            "(OS Error: File name too long, errno = 36)");
  // Without an error code the ", errno = " part is left out, but the parentheses stay.
  EXPECT_EQ(FileFailure("m", "p", OsError{"gone", std::nullopt}).textForm(),
            "FileSystemException: m, path = 'p' (OS Error: gone)");
}

TEST(FailureTextTest, ProcessStartFailureNamesTheCommand) {
  EXPECT_EQ(ProcessStartFailure("/sdk/sdk-chroot", {"bash", "-c", "x"}, "No such file or directory")
                .textForm(),
            "ProcessException: No such file or directory\n  Command: /sdk/sdk-chroot bash -c x");
  // The space after the executable is added before the arguments are joined, so it stays even when
  // there are none.
  EXPECT_EQ(ProcessStartFailure("/p", {}, "m").textForm(), "ProcessException: m\n  Command: /p ");
}

TEST(FailureTextTest, ArgumentErrorStandsOutsideTheFamily) {
  const ArgumentError error("Option psdkPath is mandatory.");
  EXPECT_EQ(error.textForm(), "Invalid argument(s): Option psdkPath is mandatory.");
  // Asked at run time through the shared base, as a handler would: code that catches Failure does
  // not catch an ArgumentError.
  EXPECT_EQ(dynamic_cast<const Failure*>(static_cast<const std::exception*>(&error)), nullptr);
}

TEST(FailureTextTest, NotedFailureAddsOneLineAfterTheFailureText) {
  // The message's own line feed is kept and another is put before the note, hence the empty line
  // between them.
  EXPECT_EQ(NotedFailure(PlainFailure("boom\n"), "kept in x").textForm(),
            "Exception: boom\n\nkept in x");
  EXPECT_EQ(NotedFailure(FileFailure("m", "p"), "kept in x").textForm(),
            "FileSystemException: m, path = 'p'\nkept in x");
}

struct FormatCase {
  const char* label;
  FormatFailure failure;
  std::string expected;
};

std::string repeat(const std::string& text, size_t times) {
  std::string result;
  for (size_t i = 0; i < times; ++i) result += text;
  return result;
}

// 100 characters: "0123456789" ten times.
const std::string kLong = repeat("0123456789", 10);

TEST(FormatFailureTextTest, PositionPart) {
  // A line of up to 78 characters is shown whole. In a longer one, columns 0 to 74 show its first
  // 75 characters. At column 75 of 100, 25 characters follow, so the cut starts 75 - 25 = 50
  // before the position, at 25, and "..." moves the caret to 53. With 75 or more on both sides, 36
  // characters are kept before the position and 36 from it on: position 100 of 200 shows 64 to
  // 135, caret at 36 + 3 = 39. Byte offsets are printed unchecked, even 5 for three bytes.
  const FormatCase cases[] = {
      {"message only", FormatFailure("Missing argument for \"--x\"."),
       "FormatException: Missing argument for \"--x\"."},
      {"empty message", FormatFailure(""), "FormatException"},
      {"bytes with offset", FormatFailure("Invalid UTF-8 byte", Source::Bytes, "ab\xff", 5),
       "FormatException: Invalid UTF-8 byte (at offset 5)"},
      {"bytes without offset", FormatFailure("m", Source::Bytes, "ab"), "FormatException: m"},
      {"first line", FormatFailure("Invalid radix-10 number", Source::Text, "12x", 0),
       "FormatException: Invalid radix-10 number (at character 1)\n12x\n^\n"},
      {"position at the end", FormatFailure("Invalid number", Source::Text, "  ", 2),
       "FormatException: Invalid number (at character 3)\n  \n  ^\n"},
      {"text without position", FormatFailure("m", Source::Text, "abc"), "FormatException: m\nabc"},
      {"negative position dropped", FormatFailure("m", Source::Text, "abc", -1),
       "FormatException: m\nabc"},
      {"position beyond the text dropped", FormatFailure("m", Source::Text, "abc", 4),
       "FormatException: m\nabc"},
      {"long text without position cut to 75",
       FormatFailure("m", Source::Text, kLong.substr(0, 79)),
       "FormatException: m\n" + kLong.substr(0, 75) + "..."},
      {"78 characters shown whole", FormatFailure("m", Source::Text, kLong.substr(0, 78)),
       "FormatException: m\n" + kLong.substr(0, 78)},
      {"line feed", FormatFailure("m", Source::Text, "ab\ncd", 4),
       "FormatException: m (at line 2, character 2)\ncd\n ^\n"},
      {"carriage return", FormatFailure("m", Source::Text, "ab\rcd", 3),
       "FormatException: m (at line 2, character 1)\ncd\n^\n"},
      {"carriage return and line feed end one line",
       FormatFailure("m", Source::Text, "ab\r\ncd\r\nef", 9),
       "FormatException: m (at line 3, character 2)\nef\n ^\n"},
      {"two line feeds end two lines", FormatFailure("m", Source::Text, "a\n\nb", 3),
       "FormatException: m (at line 3, character 1)\nb\n^\n"},
      {"line feed then carriage return end two lines",
       FormatFailure("m", Source::Text, "a\n\rb", 3),
       "FormatException: m (at line 3, character 1)\nb\n^\n"},
      {"shown line stops at the next line end", FormatFailure("m", Source::Text, "ab\ncd\nef", 0),
       "FormatException: m (at character 1)\nab\n^\n"},
      {"position on a line end", FormatFailure("m", Source::Text, "ab\ncd", 2),
       "FormatException: m (at character 3)\nab\n  ^\n"},
      {"long line, position near the start", FormatFailure("m", Source::Text, kLong, 74),
       "FormatException: m (at character 75)\n" + kLong.substr(0, 75) + "...\n" +
           std::string(74, ' ') + "^\n"},
      {"long line, position near the end", FormatFailure("m", Source::Text, kLong, 75),
       "FormatException: m (at character 76)\n..." + kLong.substr(25) + "\n" +
           std::string(53, ' ') + "^\n"},
      {"long line, position in the middle", FormatFailure("m", Source::Text, kLong + kLong, 100),
       "FormatException: m (at character 101)\n..." + (kLong + kLong).substr(64, 72) + "...\n" +
           std::string(39, ' ') + "^\n"},
  };
  // The label names the failing row, as the loop goes on after a mismatch.
  for (const FormatCase& c : cases) {
    EXPECT_EQ(c.failure.textForm(), c.expected) << c.label;
  }
}

TEST(FormatFailureTextTest, CountsCharactersNotBytes) {
  // "é" is two bytes but one character, before and at the position.
  EXPECT_EQ(FormatFailure("m", Source::Text, "éx", 1).textForm(),
            "FormatException: m (at character 2)\néx\n ^\n");
  // A long line of two-byte characters is cut at character boundaries.
  const std::string wide = repeat("é", 100);
  // The 100 characters exceed 78, so 75 of them, which are 150 bytes, are kept.
  EXPECT_EQ(FormatFailure("m", Source::Text, wide).textForm(),
            "FormatException: m\n" + repeat("é", 75) + "...");
  // The caret is indented by characters too: 3 dots and 36 characters give 39 spaces, although
  // those characters take 72 bytes.
  EXPECT_EQ(FormatFailure("m", Source::Text, wide + wide, 100).textForm(),
            "FormatException: m (at character 101)\n..." + repeat("é", 72) + "...\n" +
                std::string(39, ' ') + "^\n");
}

TEST(FormatFailureTextTest, InvalidUtf8SourceIsNeverCutInsideASequence) {
  // Stray bytes count as one character each; the output keeps every byte
  // of the shown range and cuts only between characters.
  const std::string source = repeat("\xff", 40) + repeat("\xe2\x82\xac", 60);
  // The source counts 40 + 60 = 100 characters, so the cut to 75 leaves 75 - 40 = 35 of the
  // three-byte ones.
  const std::string text = FormatFailure("m", Source::Text, source).textForm();
  EXPECT_EQ(text, "FormatException: m\n" + repeat("\xff", 40) + repeat("\xe2\x82\xac", 35) + "...");
}

// A long line is cut around the position the same way wherever it stands in
// the source and whatever characters it holds.
TEST(FormatFailureTextTest, LongLinesShowTheCutAroundThePosition) {
  const std::string digits = repeat("0123456789", 1000);
  const std::string head = "a\r\nb\n";  // puts the long line on line 3
  // The leading line feed ends the shown line; `column` must already include the 3 characters of a
  // "..." in front.
  const auto caret = [](size_t column) {
    std::string text = "\n";
    text.append(column, ' ');
    return text.append("^\n");
  };
  struct Case {
    const char* label;
    std::string source;
    // A character index into the whole source. `head` holds 5 characters, so 5 + n is column n of
    // the long line.
    int64_t position;
    // What follows "FormatException: m", which the loop puts in front.
    std::string expected;
  };
  // The long sources make the walk to the position go far past the 128 offsets it remembers, so
  // the start of the cut is found only if the latest ones are kept. Near the end, column 9990 has
  // 10 characters after it: the cut starts 65 before, at 9925, with the caret at 68. On the line
  // end nothing follows, so it reaches back the full 75. Mixed widths check that the way back is
  // counted in characters: 36 before position 10020 are 20 of four bytes and 16 of one. A position
  // past the end falls back to the first 75 characters.
  const Case cases[] = {
      {"near the start", head + digits + "\nzz", 5 + 10,
       " (at line 3, character 11)\n" + digits.substr(0, 75) + "..." + caret(10)},
      {"in the middle", head + digits + "\nzz", 5 + 5000,
       " (at line 3, character 5001)\n..." + digits.substr(4964, 72) + "..." + caret(39)},
      {"near the end", head + digits + "\nzz", 5 + 9990,
       " (at line 3, character 9991)\n..." + digits.substr(9925) + caret(68)},
      {"on the line end", head + digits + "\nzz", 5 + 10000,
       " (at line 3, character 10001)\n..." + digits.substr(9925) + caret(78)},
      {"at the end of the source", digits, 10000,
       " (at character 10001)\n..." + digits.substr(9925) + caret(78)},
      {"beyond the end of a long source", digits, 10001, "\n" + digits.substr(0, 75) + "..."},
      {"three-byte characters throughout", repeat("€", 5000) + "x" + repeat("€", 5000), 5000,
       " (at character 5001)\n..." + repeat("€", 36) + "x" + repeat("€", 35) + "..." + caret(39)},
      {"four-byte characters just before the position",
       repeat("a", 10000) + repeat("😀", 20) + "x" + repeat("b", 10000), 10020,
       " (at character 10021)\n..." + repeat("a", 16) + repeat("😀", 20) + "x" + repeat("b", 35) +
           "..." + caret(39)},
      {"two-byte characters near the end", repeat("a", 10000) + repeat("é", 80), 10070,
       " (at character 10071)\n..." + repeat("é", 75) + caret(68)},
      {"line ends within a long run", repeat("a", 1000) + "\r\n" + repeat("b", 1000) + "\rc",
       1002 + 499, " (at line 2, character 500)\n..." + repeat("b", 72) + "..." + caret(39)},
      {"a line end just before the position", repeat("a", 1000) + "\n" + repeat("b", 100),
       1001 + 90, " (at line 2, character 91)\n..." + repeat("b", 75) + caret(68)},
      {"stray bytes", repeat("\xff", 5000) + "x" + repeat("\xff", 5000), 5000,
       " (at character 5001)\n..." + repeat("\xff", 36) + "x" + repeat("\xff", 35) + "..." +
           caret(39)},
      {"a sequence cut short by a line end", repeat("é", 100) + "\xe2\nx", 100,
       " (at character 101)\n..." + repeat("é", 74) + "\xe2" + caret(77)},
      {"the line after a cut sequence", repeat("é", 100) + "\xe2\nx", 102,
       " (at line 2, character 1)\nx" + caret(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFailure("m", Source::Text, c.source, c.position).textForm(),
              "FormatException: m" + c.expected)
        << c.label;
  }
}

}  // namespace
}  // namespace dravelin
