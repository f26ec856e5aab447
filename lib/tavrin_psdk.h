// SPDX-License-Identifier: Apache-2.0
#pragma once

// The handle on one platform SDK installation.

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/process_runner.h"

namespace dravelin {

// Runs programs inside the SDK at `psdkPath` through its chroot entry
// program. The path is the user's text, kept exactly as given.
class TavrinPsdk {
 public:
  // Refers to `processRunner` without owning it; it must outlive the handle.
  TavrinPsdk(const ProcessRunner& processRunner, std::string psdkPath);

  // The chroot entry program: `psdkPath` + "/sdk-chroot", neither normalised
  // nor made absolute ("/opt/sdk/" gives "/opt/sdk//sdk-chroot", "" gives
  // "/sdk-chroot").
  std::string chroot() const;

  // Runs `chroot()` with `arguments` through ProcessRunner::runCommandThrow
  // and passes on its result or failure unchanged. A cancelled run that
  // takes more than a second to end says so on standard error:
  // "Cancelled: waiting for the SDK program to end"; so does a program
  // stopped for wanting the terminal. A run that keeps standard output and
  // gets more than kKeptOutputBound bytes of it fails with "The SDK program
  // wrote more than 268435456 bytes to standard output".
  RunResult runCommandPsdkThrow(const std::vector<std::string>& arguments,
                                RunOptions options = {}) const;

  // Ends what the SDK's programs left that holds the file `device`/`inode`
  // open for writing: see ProcessRunner::endWritersOf.
  void endProgramsWriting(dev_t device, ino_t inode) const {
    processRunner.endWritersOf(device, inode);
  }

 private:
  const ProcessRunner& processRunner;
  const std::string psdkPath;
};

}  // namespace dravelin
