#include "lib/captured_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <utility>

namespace dravelin {

CapturedText::CapturedText(std::string_view text) {
  if (text.empty()) return;
  std::memcpy(spare(text.size()), text.data(), text.size());
  commit(text.size());
}

CapturedText::~CapturedText() { std::free(bytes); }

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

char* CapturedText::spare(size_t count) {
  if (capacity - used < count) {
    // Doubling keeps the number of moves small; a move of a large block is
    // a remapping, so its cost does not grow with the block.
    constexpr size_t kFirstSize = 64 * 1024;
    const size_t wanted = std::max({kFirstSize, capacity * 2, used + count});
    void* grown = std::realloc(bytes, wanted);
    if (grown == nullptr) throw std::bad_alloc();
    bytes = static_cast<char*>(grown);
    capacity = wanted;
  }
  return bytes + used;
}

std::ostream& operator<<(std::ostream& out, const CapturedText& text) {
  return out << text.view();
}

}  // namespace dravelin
