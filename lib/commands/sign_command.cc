#include "lib/commands/sign_command.h"

#include "lib/failures.h"
#include "lib/file_system.h"
#include "lib/tavrin_psdk.h"

namespace dravelin {

SignCommand::SignCommand() {
  argParser.addOption("certPath", "Path to the sign cert file", std::nullopt, Mandatory::Yes);
  argParser.addOption("keyPath", "Path to the sign key file", std::nullopt, Mandatory::Yes);
  argParser.addOption("psdkPath", "Path to the tavrin psdk directory", std::nullopt,
                      Mandatory::Yes);
  argParser.addOption("rpmPath", "Path to the rpm package file to be signed", std::nullopt,
                      Mandatory::Yes);
}

void SignCommand::runWithPSDK(const ArgumentResults& results, const TavrinPsdk& psdk,
                              Output& output) const {
  // Each option is read just before its first use, so a missing package is
  // reported even when the key option is missing too.
  const std::string rpmPath = results.mandatoryText("rpmPath");
  if (!fileExists(rpmPath)) throw FileFailure("RPM file does not exist.", rpmPath);
  const std::string keyPath = results.mandatoryText("keyPath");
  if (!fileExists(keyPath)) throw FileFailure("Key file does not exist", keyPath);
  const std::string certPath = results.mandatoryText("certPath");
  if (!fileExists(certPath)) throw FileFailure("Cert file does not exist", certPath);

  psdk.runCommandPsdkThrow({"rpmsign-external", "delete", rpmPath});
  psdk.runCommandPsdkThrow(
      {"rpmsign-external", "sign", "--key=" + keyPath, "--cert=" + certPath, rpmPath});
  output.print("RPM signed successfully: " + rpmPath);
}

}  // namespace dravelin
