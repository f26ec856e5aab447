// SPDX-License-Identifier: Apache-2.0
#pragma once

// Large buffers backed by huge pages.

#include <cstddef>

namespace dravelin {

// Asks the kernel to back the pages that hold [start, start + size) with
// huge pages (2 MiB on x86-64) wherever they fit. Each first touch of a page
// costs a fault, and on a virtual machine a fault is dear: a buffer of tens
// of megabytes then costs more to touch than to fill, but only a few dozen
// faults in huge pages. Only a hint: the memory stays as it is when the
// system does not follow it, and small ranges are left alone.
void adviseLargePages(const void* start, size_t size);

}  // namespace dravelin
