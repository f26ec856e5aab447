// SPDX-License-Identifier: Apache-2.0
#pragma once

// A list of 64-bit words that grows without being copied.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/large_pages.h"

namespace dravelin {

// The words sit in a GrowingMapping, as a CapturedText's bytes do.
class WordList {
 public:
  WordList() = default;
  WordList(const WordList&) = delete;
  WordList& operator=(const WordList&) = delete;
  WordList(WordList&& other) noexcept;
  WordList& operator=(WordList&& other) noexcept;

  // Throws std::bad_alloc when the list cannot grow.
  void push(uint64_t word) {
    if (count == capacity) grow();
    words[count++] = word;
  }
  // Adds `count` words of no set value; returns the index of the first.
  size_t extend(size_t count) {
    while (capacity - this->count < count) grow();
    this->count += count;
    return this->count - count;
  }
  void set(size_t index, uint64_t word) { words[index] = word; }
  uint64_t operator[](size_t index) const { return words[index]; }
  std::span<const uint64_t> span(size_t start, size_t length) const {
    return {words + start, length};
  }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }

 private:
  void grow();
  void swap(WordList& other) noexcept;

  GrowingMapping memory;
  uint64_t* words = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

// Several lists of words in one WordList, each list in blocks of its own:
// the lists share one mapping and its huge pages, where a mapping each
// would round each list up to a huge page, and each list is still read
// without passing over the others' words.
class WordLists {
 public:
  static constexpr size_t kBlockWords = 1024;

  explicit WordLists(size_t lists) : lists(lists) {}

  // Throws std::bad_alloc when the words cannot grow.
  void push(size_t list, uint64_t word) {
    List& into = lists[list];
    const size_t place = into.size % kBlockWords;
    if (place == 0) into.blocks.push_back(words.extend(kBlockWords));
    words.set(into.blocks.back() + place, word);
    ++into.size;
  }
  size_t size(size_t list) const { return lists[list].size; }
  uint64_t at(size_t list, size_t index) const {
    return words[lists[list].blocks[index / kBlockWords] + index % kBlockWords];
  }
  // Calls `visit` with each block of the words of `list`, in order, as a
  // span.
  template <typename Visit>
  void forEachBlock(size_t list, Visit&& visit) const {
    const List& from = lists[list];
    for (size_t i = 0; i < from.blocks.size(); ++i) {
      const size_t length = i + 1 < from.blocks.size() ? kBlockWords : from.size - i * kBlockWords;
      visit(words.span(from.blocks[i], length));
    }
  }

 private:
  struct List {
    std::vector<size_t> blocks;  // where each block starts in `words`
    size_t size = 0;
  };

  WordList words;
  std::vector<List> lists;
};

}  // namespace dravelin
