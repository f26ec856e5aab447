// SPDX-License-Identifier: Apache-2.0
#include "lib/word_list.h"

#include <cstdint>
#include <new>
#include <utility>

namespace dravelin {

// Moves and grows a list of words held in one mapping. A move swaps all four members, so pointer,
// count and capacity stay matched to their mapping.
WordList::WordList(WordList&& other) noexcept { swap(other); }

WordList& WordList::operator=(WordList&& other) noexcept {
  WordList moved(std::move(other));
  swap(moved);
  return *this;
}

void WordList::swap(WordList& other) noexcept {
  std::swap(memory, other.memory);
  std::swap(words, other.words);
  std::swap(count, other.count);
  std::swap(capacity, other.capacity);
}

void WordList::grow() {
  if (capacity >= SIZE_MAX / sizeof(uint64_t) - 1) throw std::bad_alloc();
  // Asks for room for one more word, keeping those in use; the mapping may move, so `words` is
  // fetched again.
  memory.grow((capacity + 1) * sizeof(uint64_t), count * sizeof(uint64_t));
  // The mapping holds nothing but these words.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  words = reinterpret_cast<uint64_t*>(memory.data());
  capacity = memory.size() / sizeof(uint64_t);
}

}  // namespace dravelin
