// SPDX-License-Identifier: Apache-2.0
#include "lib/word_list.h"

#include <gtest/gtest.h>

#include <utility>

namespace dravelin {
namespace {

// Some megabytes of words: the mapping grows and moves many times, across
// the size from which it asks for huge pages, and keeps every word.
TEST(WordListTest, KeepsEveryWordWhileGrowing) {
  WordList words;
  constexpr uint64_t kCount = 3'000'000;
  for (uint64_t i = 0; i < kCount; ++i) words.push(i * 0x9E3779B97F4A7C15u);
  ASSERT_EQ(words.size(), kCount);
  for (uint64_t i = 0; i < kCount; ++i) {
    if (words[i] != i * 0x9E3779B97F4A7C15u) FAIL() << "word " << i;
  }
}

TEST(WordListTest, MovesHandTheWordsOver) {
  WordList words;
  EXPECT_TRUE(words.empty());
  words.push(7);
  words.push(9);
  WordList moved(std::move(words));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1], 9u);
  WordList assigned;
  assigned.push(1);
  assigned = std::move(moved);
  ASSERT_EQ(assigned.size(), 2u);
  EXPECT_EQ(assigned[0], 7u);
}

}  // namespace
}  // namespace dravelin
