// SPDX-License-Identifier: Apache-2.0
#pragma once

// Large buffers backed by huge pages.

#include <cstddef>
#include <utility>

namespace dravelin {

// Asks the kernel to back the pages that hold [start, start + size) with
// huge pages (2 MiB on x86-64) wherever they fit. Each first touch of a page
// costs a fault, and on a virtual machine a fault is dear: a buffer of tens
// of megabytes then costs more to touch than to fill, but only a few dozen
// faults in huge pages. Only a hint: the memory stays as it is when the
// system does not follow it, and small ranges are left alone.
void adviseLargePages(const void* start, size_t size);

// The memory of a buffer that only grows: one anonymous mapping, enlarged in
// place or moved by remapping its pages, never copied once it is large. A
// buffer of millions of bytes never copies itself while it grows, never
// leaves a freed copy behind in the heap, and takes in memory only what it
// has touched.
//
// The first room is small, for the many buffers that stay small. Past it,
// the mapping jumps to a size where huge pages fit, rather than doubling
// through sizes that hold none, where every 4 KiB page would cost a fault
// of its own.
class GrowingMapping {
 public:
  GrowingMapping() = default;
  ~GrowingMapping();
  GrowingMapping(const GrowingMapping&) = delete;
  GrowingMapping& operator=(const GrowingMapping&) = delete;
  GrowingMapping(GrowingMapping&& other) noexcept { swap(other); }
  GrowingMapping& operator=(GrowingMapping&& other) noexcept {
    GrowingMapping moved(std::move(other));
    swap(moved);
    return *this;
  }

  char* data() const { return bytes; }
  size_t size() const { return length; }
  // Makes the mapping at least `wanted` bytes long; its first `used` bytes
  // keep their contents, the rest may not. Throws std::bad_alloc.
  void grow(size_t wanted, size_t used);

 private:
  void swap(GrowingMapping& other) noexcept {
    std::swap(bytes, other.bytes);
    std::swap(length, other.length);
  }

  char* bytes = nullptr;
  size_t length = 0;
};

}  // namespace dravelin
