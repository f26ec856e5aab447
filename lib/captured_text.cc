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
  // Room for a read of a pipe's worth. The string grows its capacity by
  // doubling behind the sizes asked for here, and fills with zeros only the
  // room asked for, so a large text is copied a few times at most and takes
  // little more memory than its own size.
  constexpr size_t kReadRoom = size_t{64} * 1024;
  const size_t room = std::max<size_t>(count, 1);
  if (bytes.size() - used < room) bytes.resize(used + std::max(room, kReadRoom));
  return {bytes.data() + used, bytes.size() - used};
}

}  // namespace dravelin
