// SPDX-License-Identifier: Apache-2.0
#include "lib/tavrin_psdk.h"

#include <utility>

namespace dravelin {

TavrinPsdk::TavrinPsdk(const ProcessRunner& processRunner, std::string psdkPath)
    : processRunner(processRunner), psdkPath(std::move(psdkPath)) {}

std::string TavrinPsdk::chroot() const { return psdkPath + "/sdk-chroot"; }

RunResult TavrinPsdk::runCommandPsdkThrow(const std::vector<std::string>& arguments,
                                          OutputObserver* observer) const {
  return processRunner.runCommandThrow(chroot(), arguments, observer);
}

}  // namespace dravelin
