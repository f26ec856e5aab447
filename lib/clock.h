// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace dravelin {

// Milliseconds on a clock that only moves forward; safe in a signal handler.
int64_t monotonicMs() noexcept;

}  // namespace dravelin
