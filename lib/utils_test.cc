// SPDX-License-Identifier: Apache-2.0
#include "lib/utils.h"

#include <gtest/gtest.h>

namespace dravelin {
namespace {

// Compares the list and text helpers with literal results, mostly at their edges: unequal lengths,
// empty input, multi-byte characters and an embedded NUL.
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
      // The count sits behind a pointer because listEquals sees its elements as const.
      ++*comparisons;
      return other.comparisons == comparisons;
    }
  };
  int comparisons = 0;
  const std::vector<Counted> one{{&comparisons}};
  const std::vector<Counted> two{{&comparisons}, {&comparisons}};
  // Sizes 1 and 2 differ, so listEquals returns before it reaches an element.
  EXPECT_FALSE(listEquals(one, two));
  EXPECT_EQ(comparisons, 0);
  // Both arguments are one object, so the address test answers and the count stays 0.
  EXPECT_TRUE(listEquals(two, two));
  EXPECT_EQ(comparisons, 0);
}

TEST(TextTest, PadRightCountsCharacters) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("abcde", 4), "abcde");
  // One character of two bytes: a width of 3 takes two spaces, not one.
  EXPECT_EQ(padRight("é", 3), "é  ");
}

TEST(TextTest, WrapTextAsLinesSplitsAtLineFeedsOnly) {
  EXPECT_EQ(wrapTextAsLines("one"), std::vector<std::string>{"one"});
  // The carriage return stays in its line, and the final line feed opens an empty last line.
  EXPECT_EQ(wrapTextAsLines("a\nb\r\n"), (std::vector<std::string>{"a", "b\r", ""}));
  EXPECT_EQ(wrapTextAsLines(""), std::vector<std::string>{""});
  EXPECT_EQ(wrapTextAsLines("\n"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(wrapTextAsLines("\n\na\n\nb"), (std::vector<std::string>{"", "", "a", "", "b"}));
}

TEST(TextTest, ConcatJoinAndListText) {
  const std::string temporary = "middle";
  EXPECT_EQ(concat({"[", temporary, "]"}), "[middle]");
  EXPECT_EQ(concat({}), "");
  // The explicit length of 3 keeps the NUL; a view of the bare literal would stop after "a".
  EXPECT_EQ(concat({"", std::string_view("a\0b", 3), ""}), std::string("a\0b", 3));
  EXPECT_EQ(joinTexts(std::vector<std::string>{"a", "b", "c"}, " - "), "a - b - c");
  EXPECT_EQ(listText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(listText(std::vector<std::string>{"a", "b c"}), "[a, b c]");
}

}  // namespace
}  // namespace dravelin
