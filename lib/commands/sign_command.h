// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "lib/commands/command.h"

namespace dravelin {

// Signs an RPM package in place through the SDK's signing program, after
// checking that the package, the key and the certificate exist.
class SignCommand : public Command {
 public:
  SignCommand();

  std::string name() const override { return "sign"; }
  std::string description() const override { return "Command for signing rpm package"; }
  void runWithPSDK(const ArgumentResults& results, const TavrinPsdk& psdk, Output& output,
                   Cancellation& cancellation) const override;
};

}  // namespace dravelin
