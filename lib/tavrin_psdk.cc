// SPDX-License-Identifier: Apache-2.0
#include "lib/tavrin_psdk.h"

#include <string>
#include <utility>

#include "lib/messages.h"
#include "lib/utils.h"

namespace dravelin {

// Runs SDK programs by handing the chroot entry program to the shared runner, with the SDK's own
// wording for notices and failures.
TavrinPsdk::TavrinPsdk(const ProcessRunner& processRunner, std::string psdkPath)
    : processRunner(processRunner), psdkPath(std::move(psdkPath)) {}

std::string TavrinPsdk::chroot() const { return psdkPath + "/sdk-chroot"; }

// Replaces these three texts even if the caller set them; other options pass through.
RunResult TavrinPsdk::runCommandPsdkThrow(const std::vector<std::string>& arguments,
                                          RunOptions options) const {
  // What a user who waits for an SDK program is told.
  options.slowCancelNotice = messages::kSlowCancelNotice;
  options.terminalNotice = messages::kTerminalStopNotice;
  // A named local outlives the run below, should the option only refer to the text.
  const std::string outputBoundFailure =
      concat({messages::kTheSdkProgram, messages::kWroteMoreThan, std::to_string(kKeptOutputBound),
              messages::kBytesToOutput});
  options.outputBoundFailure = outputBoundFailure;
  return processRunner.runCommandThrow(chroot(), arguments, options);
}

}  // namespace dravelin
