// SPDX-License-Identifier: Apache-2.0
#include "lib/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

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

}  // namespace dravelin
