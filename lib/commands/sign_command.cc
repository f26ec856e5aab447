// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/sign_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "lib/cancellation.h"
#include "lib/failures.h"
#include "lib/file_system.h"
#include "lib/package_backup.h"
#include "lib/tavrin_psdk.h"

namespace dravelin {

namespace {

// The signer would read a path that starts with "-" as an option; "./" in
// front names the same file.
std::string signerPath(const std::string& rpmPath) {
  return rpmPath.starts_with('-') ? "./" + rpmPath : rpmPath;
}

// False when `program` is no regular file that the tool may execute: the
// run then fails to start and cannot change the package, so it is reported
// at once, without a copy made first.
bool mayStart(const std::string& program) {
  struct stat status {};
  return stat(program.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) == 0;
}

// Rethrows the exception being handled with `note` added: a failure as a
// NotedFailure, a cancellation with the note it tells before the tool ends.
[[noreturn]] void rethrowWithNote(const std::string& note) {
  try {
    throw;
  } catch (const Failure& failure) {
    throw NotedFailure(failure, note);
  } catch (const Cancelled& cancelled) {
    throw Cancelled(cancelled.signalNumber(), note);
  } catch (const std::exception& error) {
    throw NotedFailure(PlainFailure(error.what()), note);
  }
}

// Both of sign's runs change the package: nothing they print is kept, and
// nothing they started may write on once they are over, whatever their end.
constexpr RunOptions kChangingRun{StandardOutput::CheckOnly, Leftovers::None};

}  // namespace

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

  // The delete run leaves the package unsigned and the sign run may stop
  // halfway through writing it: unless both succeed, its bytes as they were
  // go back before the failure is reported. A cancelling signal meanwhile
  // reaches the SDK program and ends the tool only once the package is back.
  // The copy also keeps a second sign of the package from starting.
  std::optional<PackageBackup> backup;
  if (mayStart(psdk.chroot())) backup.emplace(rpmPath, psdk.cancellation());
  const std::string package = signerPath(rpmPath);
  try {
    psdk.runCommandPsdkThrow({"rpmsign-external", "delete", package}, kChangingRun);
    psdk.runCommandPsdkThrow(
        {"rpmsign-external", "sign", "--key=" + keyPath, "--cert=" + certPath, package},
        kChangingRun);
    // Signed: a signal from now on would report a cancellation that did
    // not happen, so the sign completes.
    psdk.cancellation().settle();
  } catch (...) {
    if (!backup) throw;
    // A restore cannot be cancelled; one that outlasts a cancel says so.
    auto notice = std::make_shared<WaitNotice>(
        psdk.cancellation(), "Cancelled: waiting for the package to be put back\n");
    backup->setRestoreProgress([notice] { notice->giveIfDue(); });
    if (const std::optional<RestoreFailure> failure = backup->restore()) {
      rethrowWithNote(failure->note());
    }
    throw;
  }
  if (backup) backup->commit();
  output.print("RPM signed successfully: " + rpmPath);
}

}  // namespace dravelin
