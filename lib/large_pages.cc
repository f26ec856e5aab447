#include "lib/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace dravelin {

void adviseLargePages(const void* start, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  constexpr uintptr_t kPage = 4096;
  if (size < kHugePage) return;
  // madvise takes whole pages; the kernel uses huge pages only where a whole
  // aligned one fits inside.
  const auto first = (reinterpret_cast<uintptr_t>(start) + kPage - 1) & ~(kPage - 1);
  const auto last = (reinterpret_cast<uintptr_t>(start) + size) & ~(kPage - 1);
  if (last <= first) return;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace dravelin
