// SPDX-License-Identifier: Apache-2.0
#pragma once

// A list of 64-bit words that grows without being copied.

#include <cstddef>
#include <cstdint>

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
  uint64_t operator[](size_t index) const { return words[index]; }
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

}  // namespace dravelin
