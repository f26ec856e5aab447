// SPDX-License-Identifier: Apache-2.0
#pragma once

// A list of 64-bit words that grows without being copied.

#include <cstddef>
#include <cstdint>

namespace dravelin {

// The words sit in one mapping of memory that is enlarged in place or moved
// by remapping its pages, as a CapturedText is: a list of millions of words
// never copies itself while it grows, never leaves a freed copy behind in
// the heap, and takes in memory only what it holds.
class WordList {
 public:
  WordList() = default;
  ~WordList();
  WordList(const WordList&) = delete;
  WordList& operator=(const WordList&) = delete;
  WordList(WordList&& other) noexcept;
  WordList& operator=(WordList&& other) noexcept;

  // Throws std::bad_alloc when the list cannot grow.
  void push(uint64_t word) {
    if (count == capacity) grow();
    words[count++] = word;
  }
  uint64_t operator[](size_t index) const { return words[index]; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }

 private:
  void grow();
  void swap(WordList& other) noexcept;

  uint64_t* words = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

}  // namespace dravelin
