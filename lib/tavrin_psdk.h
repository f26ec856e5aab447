#pragma once
// placeholder until the runner lands
#include "lib/process_runner.h"
namespace dravelin {
class TavrinPsdk {
 public:
  TavrinPsdk(const ProcessRunner& processRunner, std::string psdkPath) : processRunner(processRunner), psdkPath(std::move(psdkPath)) {}
  std::string chroot() const { return psdkPath + "/sdk-chroot"; }
  RunResult runCommandPsdkThrow(const std::vector<std::string>& arguments) const { return processRunner.runCommandThrow(chroot(), arguments); }
 private:
  const ProcessRunner& processRunner;
  std::string psdkPath;
};
}  // namespace dravelin
