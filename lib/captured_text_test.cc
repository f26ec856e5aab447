// SPDX-License-Identifier: Apache-2.0
#include "lib/captured_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace dravelin {
namespace {

// Appends `text` the way the process runner does: into the spare room, in
// reads no larger than `readSize`.
void append(CapturedText& captured, std::string_view text, size_t readSize) {
  while (!text.empty()) {
    const std::span<char> room = captured.spare(1);
    ASSERT_GE(room.size(), 1u);
    const size_t count = std::min({room.size(), readSize, text.size()});
    std::memcpy(room.data(), text.data(), count);
    captured.commit(count);
    text.remove_prefix(count);
  }
}

// Some megabytes in reads of odd sizes: the bytes move many times as the
// text grows, and every byte is kept.
TEST(CapturedTextTest, KeepsEveryByteWhileGrowing) {
  std::string expected;
  for (size_t i = 0; expected.size() < (5u << 20); ++i) {
    expected += "line " + std::to_string(i) + " \xC3\xA9\n";
  }
  for (const size_t readSize : {1u, 4093u, 65536u, 1u << 20}) {
    SCOPED_TRACE(readSize);
    // Reads of single bytes need not go all the way.
    const std::string_view wanted =
        std::string_view(expected).substr(0, readSize == 1 ? 70000 : std::string_view::npos);
    CapturedText captured;
    append(captured, wanted, readSize);
    EXPECT_EQ(captured.size(), wanted.size());
    EXPECT_TRUE(captured == wanted);
  }
}

TEST(CapturedTextTest, SpareGivesAtLeastWhatIsAskedFor) {
  CapturedText captured("abc");
  for (const size_t count : {size_t{1}, size_t{100}, size_t{1} << 20, (size_t{3} << 20) + 5}) {
    const std::span<char> room = captured.spare(count);
    EXPECT_GE(room.size(), count);
    EXPECT_EQ(room.data(), captured.data() + captured.size());
  }
  // Asking for room adds nothing to the text.
  EXPECT_TRUE(captured == "abc");
}

TEST(CapturedTextTest, ReadsLikeAText) {
  const CapturedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  // The equality itself is under test here, not emptiness.
  EXPECT_TRUE(empty == "");  // NOLINT(readability-container-size-empty)
  EXPECT_EQ(empty.begin(), empty.end());

  const CapturedText text("Error: boom\n");
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(text == "Error: boom\n");
  EXPECT_FALSE(text == "Error: boom");
  EXPECT_TRUE(text.starts_with("Error: "));
  EXPECT_TRUE(text.ends_with("boom\n"));
  EXPECT_FALSE(text.ends_with("boom"));
  EXPECT_EQ(std::count(text.begin(), text.end(), 'o'), 3);
  EXPECT_EQ(std::string_view(text), "Error: boom\n");
}

TEST(CapturedTextTest, CopiesAreIndependentAndMovesHandOverTheBytes) {
  CapturedText original("first");
  CapturedText copy(original);
  append(copy, " and more", 4);
  EXPECT_TRUE(original == "first");
  EXPECT_TRUE(copy == "first and more");

  copy = original;
  EXPECT_TRUE(copy == "first");
  EXPECT_NE(copy.data(), original.data());

  // Long enough to be held apart from the object: a move takes it over.
  const std::string text(1000, 'x');
  CapturedText large(text);
  const char* bytes = large.data();
  CapturedText moved(std::move(large));
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_TRUE(moved == text);
  EXPECT_TRUE(large.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
  CapturedText target("old");
  target = std::move(moved);
  EXPECT_EQ(target.data(), bytes);
  EXPECT_TRUE(target == text);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
}

}  // namespace
}  // namespace dravelin
