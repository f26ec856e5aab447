// SPDX-License-Identifier: Apache-2.0
#include "lib/utils.h"

#include <gtest/gtest.h>

namespace dravelin {
namespace {

TEST(ListEqualsTest, ComparesLengthThenElements) {
  const std::vector<std::string> ab{"a", "b"};
  EXPECT_TRUE(listEquals(ab, ab));
  EXPECT_TRUE(listEquals(std::vector<std::string>{}, std::vector<std::string>{}));
  EXPECT_TRUE(listEquals(ab, std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(listEquals(ab, std::vector<std::string>{"a"}));
  EXPECT_FALSE(listEquals(ab, std::vector<std::string>{"a", "c"}));
}

TEST(ListEqualsTest, DifferentLengthsCompareNoElement) {
  struct Counted {
    int* comparisons;
    bool operator==(const Counted& other) const {
      ++*comparisons;
      return other.comparisons == comparisons;
    }
  };
  int comparisons = 0;
  const std::vector<Counted> one{{&comparisons}};
  const std::vector<Counted> two{{&comparisons}, {&comparisons}};
  EXPECT_FALSE(listEquals(one, two));
  EXPECT_EQ(comparisons, 0);
  EXPECT_TRUE(listEquals(two, two));
  EXPECT_EQ(comparisons, 0);
}

TEST(TextTest, PadRightCountsCharacters) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("abcde", 4), "abcde");
  EXPECT_EQ(padRight("é", 3), "é  ");
}

TEST(TextTest, WrapTextAsLinesSplitsAtLineFeedsOnly) {
  EXPECT_EQ(wrapTextAsLines("one"), std::vector<std::string>{"one"});
  EXPECT_EQ(wrapTextAsLines("a\nb\r\n"), (std::vector<std::string>{"a", "b\r", ""}));
  EXPECT_EQ(wrapTextAsLines(""), std::vector<std::string>{""});
  EXPECT_EQ(wrapTextAsLines("\n"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(wrapTextAsLines("\n\na\n\nb"), (std::vector<std::string>{"", "", "a", "", "b"}));
}

TEST(TextTest, ListText) {
  EXPECT_EQ(listText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(listText(std::vector<std::string>{"a", "b c"}), "[a, b c]");
}

TEST(TextTest, TrimWhiteSpaceHandlesUnicodeSpaces) {
  EXPECT_EQ(trimWhiteSpace(" \t\r\n x y \r\n"), "x y");
  EXPECT_EQ(trimWhiteSpace("\u00a0\u3000x\u2028\ufeff"), "x");
  EXPECT_EQ(trimWhiteSpace("\u00a0"), "");
  EXPECT_EQ(trimWhiteSpace(""), "");
  // A stray byte is no space, even where its value is that of one.
  EXPECT_EQ(trimWhiteSpace("\x85x\xa0"), "\x85x\xa0");
  // An overlong form of a space is no space either.
  EXPECT_EQ(trimWhiteSpace("\xc0\xa0x"), "\xc0\xa0x");
}

TEST(TextTest, CharacterOffsets) {
  EXPECT_EQ(characterOffsets("aé€😀"), (std::vector<size_t>{0, 1, 3, 6, 10}));
  EXPECT_EQ(characterOffsets("\xe2\x82"), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(characterCount(""), 0u);
}

TEST(TextTest, LongTextsAreMeasuredAndTrimmedLikeShortOnes) {
  // Runs of ASCII and of spaces are taken in steps of several bytes; a
  // character that straddles a step must still count once.
  const std::string ascii(100, 'a');
  EXPECT_EQ(characterLength("a\xe2\x82\xac", 1), 3u);
  EXPECT_EQ(characterLength("\xe2\x82\n", 0), 1u);
  EXPECT_EQ(characterCount(ascii + "é" + ascii), 201u);
  EXPECT_EQ(characterCount(ascii.substr(0, 7) + "€" + ascii.substr(0, 14) + "\xe2\x82"), 24u);
  EXPECT_EQ(trimWhiteSpace(std::string(100, ' ') + "\t\u3000" + std::string(13, ' ') + "x "), "x");
  // A stray byte stops the trimming even after a long run of spaces.
  EXPECT_EQ(trimWhiteSpace(std::string(16, ' ') + "\xa0" + std::string(16, ' ')), "\xa0");
}

}  // namespace
}  // namespace dravelin
