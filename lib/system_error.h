// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace dravelin {

// A failed system call inside a program run; the runner turns it into the
// failure that fits the stage of the run.
struct SystemError {
  int errorCode;
};

}  // namespace dravelin
