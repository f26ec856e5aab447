// SPDX-License-Identifier: Apache-2.0
#include "lib/word_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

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

// Lists that take turns, unevenly, across many blocks and growths of the
// shared words: each keeps its own words in order, read one by one and
// block by block.
TEST(WordListsTest, EachListKeepsItsOwnWordsInOrder) {
  WordLists lists(3);
  std::vector<std::vector<uint64_t>> expected(3);
  for (uint64_t i = 0; i < 700'000; ++i) {
    const size_t list = i % 7 == 0 ? 2 : i % 3 == 0 ? 1 : 0;
    lists.push(list, i);
    expected[list].push_back(i);
  }
  for (size_t list = 0; list < 3; ++list) {
    ASSERT_EQ(lists.size(list), expected[list].size());
    std::vector<uint64_t> byBlock;
    lists.forEachBlock(list, [&](std::span<const uint64_t> block) {
      EXPECT_LE(block.size(), WordLists::kBlockWords);
      byBlock.insert(byBlock.end(), block.begin(), block.end());
    });
    EXPECT_EQ(byBlock, expected[list]) << "list " << list;
    for (size_t i = 0; i < expected[list].size(); i += 997) {
      ASSERT_EQ(lists.at(list, i), expected[list][i]) << "list " << list << ", word " << i;
    }
  }
  // A list that got nothing has no block.
  WordLists empty(2);
  empty.push(1, 5);
  size_t blocks = 0;
  empty.forEachBlock(0, [&](std::span<const uint64_t>) { ++blocks; });
  EXPECT_EQ(blocks, 0u);
  EXPECT_EQ(empty.size(0), 0u);
  EXPECT_EQ(empty.at(1, 0), 5u);
}

}  // namespace
}  // namespace dravelin
