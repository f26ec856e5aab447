// SPDX-License-Identifier: Apache-2.0
#include "lib/large_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace dravelin {

void adviseLargePages(const void* start, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  constexpr uintptr_t kPage = 4096;
  if (size < kHugePage) return;
  // The advice is for the whole pages that hold the range. A block from
  // malloc starts just after a header in its first page; leaving that page
  // out would leave out the first huge page too.
  const auto first = reinterpret_cast<uintptr_t>(start) & ~(kPage - 1);
  const auto last = (reinterpret_cast<uintptr_t>(start) + size + kPage - 1) & ~(kPage - 1);
  // The first page may start before the block, where pointer arithmetic
  // must not go: its address is made from the number.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

GrowingMapping::~GrowingMapping() {
  if (bytes != nullptr) munmap(bytes, length);
}

void GrowingMapping::grow(size_t wanted, size_t used) {
  if (wanted <= length) return;
  constexpr size_t kFirst = size_t{64} * 1024;
  // Two huge pages: a mapping of a multiple of their size is placed where
  // they fit.
  constexpr size_t kLarge = size_t{4} << 20;
  size_t next = length == 0 ? kFirst : length < kLarge ? kLarge : length * 2;
  while (next < wanted) {
    if (next > SIZE_MAX / 2) throw std::bad_alloc();
    next *= 2;
  }
  void* grown = MAP_FAILED;
  if (length == 0 || (next >= kLarge && length < kLarge)) {
    // A new mapping, so that it can start where a huge page does; what it
    // takes over is small.
    grown = mmap(nullptr, next, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    adviseLargePages(grown, next);
    if (bytes != nullptr) {
      std::memcpy(grown, bytes, used);
      munmap(bytes, length);
    }
  } else {
    // Doubling keeps the number of moves small; a move is a remapping, so
    // its cost does not grow with the buffer.
    grown = mremap(bytes, length, next, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    adviseLargePages(grown, next);
  }
  bytes = static_cast<char*>(grown);
  length = next;
}

}  // namespace dravelin
