// SPDX-License-Identifier: Apache-2.0
#include "lib/word_list.h"

#include <sys/mman.h>

#include <new>
#include <utility>

#include "lib/large_pages.h"

namespace dravelin {

WordList::~WordList() {
  if (words != nullptr) munmap(words, capacity * sizeof(uint64_t));
}

WordList::WordList(WordList&& other) noexcept { swap(other); }

WordList& WordList::operator=(WordList&& other) noexcept {
  WordList moved(std::move(other));
  swap(moved);
  return *this;
}

void WordList::swap(WordList& other) noexcept {
  std::swap(words, other.words);
  std::swap(count, other.count);
  std::swap(capacity, other.capacity);
}

void WordList::grow() {
  // Doubling keeps the number of moves small; a move is a remapping, so its
  // cost does not grow with the list.
  constexpr size_t kFirstCapacity = size_t{8} * 1024;
  const size_t wanted = capacity == 0 ? kFirstCapacity : capacity * 2;
  if (wanted > SIZE_MAX / sizeof(uint64_t)) throw std::bad_alloc();
  void* grown = words == nullptr ? mmap(nullptr, wanted * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : mremap(words, capacity * sizeof(uint64_t),
                                          wanted * sizeof(uint64_t), MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  words = static_cast<uint64_t*>(grown);
  capacity = wanted;
  adviseLargePages(words, capacity * sizeof(uint64_t));
}

}  // namespace dravelin
