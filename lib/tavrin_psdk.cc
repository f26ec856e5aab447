// SPDX-License-Identifier: Apache-2.0
#include "lib/tavrin_psdk.h"

#include <string>
#include <utility>

namespace dravelin {

TavrinPsdk::TavrinPsdk(const ProcessRunner& processRunner, std::string psdkPath)
    : processRunner(processRunner), psdkPath(std::move(psdkPath)) {}

std::string TavrinPsdk::chroot() const { return psdkPath + "/sdk-chroot"; }

RunResult TavrinPsdk::runCommandPsdkThrow(const std::vector<std::string>& arguments,
                                          RunOptions options) const {
  // What a user who waits for an SDK program is told.
  options.slowCancelNotice = "Cancelled: waiting for the SDK program to end\n";
  options.terminalNotice =
      "The SDK program is stopped: it wants the terminal, which it cannot have when dravelin was "
      "started in the background. Bring dravelin to the foreground (fg), cancel it with Ctrl-C, "
      "and start it in the foreground.\n";
  const std::string outputBoundFailure = "The SDK program wrote more than " +
                                         std::to_string(kKeptOutputBound) +
                                         " bytes to standard output";
  options.outputBoundFailure = outputBoundFailure;
  return processRunner.runCommandThrow(chroot(), arguments, options);
}

}  // namespace dravelin
