// SPDX-License-Identifier: Apache-2.0
#include "lib/tavrin_psdk.h"

#include <utility>

#include "lib/cancellation.h"

namespace dravelin {

TavrinPsdk::TavrinPsdk(const ProcessRunner& processRunner, std::string psdkPath)
    : processRunner(processRunner), psdkPath(std::move(psdkPath)) {}

std::string TavrinPsdk::chroot() const { return psdkPath + "/sdk-chroot"; }

RunResult TavrinPsdk::runCommandPsdkThrow(const std::vector<std::string>& arguments) const {
  const CancelNotice notice("Cancelled: waiting for the SDK program to end\n");
  return processRunner.runCommandThrow(chroot(), arguments);
}

}  // namespace dravelin
