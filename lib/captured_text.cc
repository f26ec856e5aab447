// SPDX-License-Identifier: Apache-2.0
#include "lib/captured_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace dravelin {

CapturedText::CapturedText(std::string_view text) {
  if (text.empty()) return;
  std::memcpy(spare(text.size()).data(), text.data(), text.size());
  commit(text.size());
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
  std::swap(memory, other.memory);
  std::swap(used, other.used);
}

std::span<char> CapturedText::spare(size_t count) {
  const size_t room = std::max<size_t>(count, 1);
  if (memory.size() - used < room) {
    if (room > SIZE_MAX - used) throw std::bad_alloc();
    memory.grow(used + room, used);
  }
  return {memory.data() + used, memory.size() - used};
}

}  // namespace dravelin
