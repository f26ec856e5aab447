// SPDX-License-Identifier: Apache-2.0
#include "lib/clock.h"

#include <time.h>

namespace dravelin {

// Reads the monotonic clock and joins seconds and nanoseconds into whole milliseconds, dropping
// the fraction.
int64_t monotonicMs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace dravelin
