// SPDX-License-Identifier: Apache-2.0
#include "lib/tavrin_psdk.h"

#include <utility>

#include "lib/wait_notice.h"

namespace dravelin {

// Starts the SDK's chroot entry program through the shared runner, with waiting notices installed
// for the length of each run.
TavrinPsdk::TavrinPsdk(const ProcessRunner& processRunner, std::string psdkPath)
    : processRunner(processRunner), psdkPath(std::move(psdkPath)) {}

std::string TavrinPsdk::chroot() const { return psdkPath + "/sdk-chroot"; }

namespace {

// What a user who waits for an SDK program is told.
constexpr WaitNotices kNotices{
    "Cancelled: waiting for the SDK program to end\n",
    "The SDK program is stopped: it wants the terminal, which it cannot have when dravelin was "
    "started in the background. Bring dravelin to the foreground (fg), cancel it with Ctrl-C, "
    "and start it in the foreground.\n"};

}  // namespace

RunResult TavrinPsdk::runCommandPsdkThrow(const std::vector<std::string>& arguments) const {
  // Being a named object, it lasts until the run has returned or thrown; an unnamed temporary
  // would be gone before the run began.
  const ScopedWaitNotices notices(kNotices);
  return processRunner.runCommandThrow(chroot(), arguments);
}

}  // namespace dravelin
