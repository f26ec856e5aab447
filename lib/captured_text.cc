// SPDX-License-Identifier: Apache-2.0
#include "lib/captured_text.h"

#include <algorithm>
#include <utility>

namespace dravelin {

CapturedText& CapturedText::operator=(const CapturedText& other) {
  if (this != &other) {
    bytes.assign(other.view());
    used = other.used;
  }
  return *this;
}

CapturedText::CapturedText(CapturedText&& other) noexcept
    : bytes(std::move(other.bytes)), used(std::exchange(other.used, 0)) {}

CapturedText& CapturedText::operator=(CapturedText&& other) noexcept {
  bytes = std::move(other.bytes);
  used = std::exchange(other.used, 0);
  return *this;
}

std::span<char> CapturedText::spare(size_t count) {
  // Room for a read of a pipe's worth at a time. The capacity grows fourfold,
  // so that a large text moves to a new block, copied into fresh pages, only
  // a few times; memory reserved but not yet written to is not taken.
  constexpr size_t kReadRoom = size_t{64} * 1024;
  const size_t room = std::max<size_t>(count, 1);
  if (bytes.size() - used < room) {
    const size_t size = used + std::max(room, kReadRoom);
    if (size > bytes.capacity()) bytes.reserve(std::max(size, bytes.capacity() * 4));
    bytes.resize(size);
  }
  return {bytes.data() + used, bytes.size() - used};
}

}  // namespace dravelin
