// SPDX-License-Identifier: Apache-2.0
#include "lib/captured_text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "lib/large_pages.h"

namespace dravelin {

CapturedText::CapturedText(std::string_view text) {
  if (text.empty()) return;
  std::memcpy(spare(text.size()).data(), text.data(), text.size());
  commit(text.size());
}

CapturedText::~CapturedText() {
  if (bytes != nullptr) munmap(bytes, capacity);
}

CapturedText::CapturedText(const CapturedText& other) : CapturedText(other.view()) {}

CapturedText& CapturedText::operator=(const CapturedText& other) {
  CapturedText copy(other);
  swap(copy);
  return *this;
}

CapturedText::CapturedText(CapturedText&& other) noexcept { swap(other); }

CapturedText& CapturedText::operator=(CapturedText&& other) noexcept {
  CapturedText moved(std::move(other));
  swap(moved);
  return *this;
}

void CapturedText::swap(CapturedText& other) noexcept {
  std::swap(bytes, other.bytes);
  std::swap(used, other.used);
  std::swap(capacity, other.capacity);
}

std::span<char> CapturedText::spare(size_t count) {
  if (capacity - used < std::max<size_t>(count, 1)) {
    // Doubling keeps the number of moves small; a move is a remapping, so
    // its cost does not grow with the text.
    constexpr size_t kFirstSize = size_t{64} * 1024;
    size_t wanted = std::max(kFirstSize, capacity * 2);
    while (wanted - used < count) wanted *= 2;
    void* grown = bytes == nullptr ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(bytes, capacity, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    bytes = static_cast<char*>(grown);
    capacity = wanted;
    adviseLargePages(bytes, capacity);
  }
  return {bytes + used, capacity - used};
}

}  // namespace dravelin
