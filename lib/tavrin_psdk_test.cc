// SPDX-License-Identifier: Apache-2.0
#include "lib/tavrin_psdk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/failures.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

const std::string kStandin = DRAVELIN_STANDIN_SDK;
// The last element is a single argument: bash inside the SDK, not the runner, splits it at the &&.
const std::vector<std::string> kListingCommand = {"bash", "-c", "echo @@@@@ && sb2-config -l"};

// A file that cannot be opened records a test failure but does not stop the test; the result is
// then empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces the content of an existing file, so a test can write the same name twice.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  EXPECT_TRUE(out) << path;
}

// The inode number tells a file rewritten in place from a new file put under the same name.
ino_t inodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::string& value) : name(std::move(name)) {
    // The parameter was moved from in the initialiser, so the member has to be named through this.
    EXPECT_EQ(setenv(this->name.c_str(), value.c_str(), 1), 0);
  }
  // Removes the variable instead of putting back an earlier value, so two scopes for one name must
  // not be nested.
  ~ScopedVariable() { unsetenv(name.c_str()); }

 private:
  std::string name;
};

// Every handle below keeps a reference to this runner, so it lives at namespace scope and outlasts
// them.
const ProcessRunner runner;

TEST(TavrinPsdk, ChrootIsThePathFollowedBySdkChrootAsTyped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/sdk", "/opt/sdk/sdk-chroot"},
      {"/opt/sdk/", "/opt/sdk//sdk-chroot"},
      {"sdk", "sdk/sdk-chroot"},
      {"", "/sdk-chroot"},
      {"../a b/./sdk", "../a b/./sdk/sdk-chroot"},
  };
  for (const auto& [psdkPath, chroot] : cases) {
    EXPECT_EQ(TavrinPsdk(runner, psdkPath).chroot(), chroot);
  }
}

TEST(TavrinPsdk, RunsTheListingInsideTheSdk) {
  const std::string expected = "@@@@@\n" + readFile(kStandin + "/demo/targets.txt");
  EXPECT_EQ(TavrinPsdk(runner, kStandin).runCommandPsdkThrow(kListingCommand).standardOutput,
            expected);
  // The extra slash gives a double slash in the program path, which the system resolves like a
  // single one.
  EXPECT_EQ(TavrinPsdk(runner, kStandin + "/").runCommandPsdkThrow(kListingCommand).standardOutput,
            expected);

  // A relative SDK path is taken from the current directory.
  const TemporaryFolder folder;
  // Declared after the folder, so it is destroyed first, before the folder object goes.
  const ScopedDirectory inFolder(folder.path());
  std::filesystem::create_directory_symlink(kStandin, "sdk");
  const RunResult result = TavrinPsdk(runner, "sdk").runCommandPsdkThrow(kListingCommand);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardOutput, expected);
}

TEST(TavrinPsdk, PassesArgumentsUntouched) {
  const TemporaryFolder folder;
  const ScopedDirectory inFolder(folder.path());
  const ScopedVariable log("STANDIN_PSDK_LOG", folder.path().string() + "/calls.log");
  // These words would change if a shell parsed them again: "a b" would split, $HOME would expand
  // and the empty one would vanish.
  const std::vector<std::string> arguments = {
      "true", "a b", "\"q\" 'q'", "x && y", "$HOME", "", "back\\slash", "<angle>", "line\nbreak"};
  TavrinPsdk(runner, kStandin).runCommandPsdkThrow(arguments);
  // The log puts each argument in angle brackets and escapes backslashes, angle brackets and line
  // feeds. One call therefore stays on one line, and an empty argument still shows as <>.
  EXPECT_EQ(readFile("calls.log"),
            "<true><a b><\"q\" 'q'><x && y><$HOME><><back\\\\slash><\\<angle\\>><line\\nbreak>\n");
}

TEST(TavrinPsdk, FailureOfTheSdkProgramPassesThrough) {
  const ScopedVariable status("STANDIN_PSDK_STATUS", "1");
  const ScopedVariable text("STANDIN_PSDK_STDERR", "boom\n");
  const auto failure = failureOf<PlainFailure>(
      [&] { TavrinPsdk(runner, kStandin).runCommandPsdkThrow(kListingCommand); });
  ASSERT_TRUE(failure);
  // The line feed from standard error is kept in the text form, not trimmed.
  EXPECT_EQ(failure->textForm(), "Exception: boom\n");
}

TEST(TavrinPsdk, MissingSdkGivesProcessStartFailure) {
  const auto failure = failureOf<ProcessStartFailure>([&] {
    TavrinPsdk(runner, "/nonexistent/sdk").runCommandPsdkThrow({"bash", "-c", "x"});
  });
  ASSERT_TRUE(failure);
  // The command line in the message shows the SDK path already extended with the entry program's
  // name.
  EXPECT_EQ(failure->textForm(),
            "ProcessException: No such file or directory\n"
            "  Command: /nonexistent/sdk/sdk-chroot bash -c x");
}

// The stand-in SDK's own contract, which the command tests rely on.

TEST(StandinPsdk, ListingBannerAndFailuresFollowTheEnvironment) {
  const TemporaryFolder folder;
  const ScopedDirectory inFolder(folder.path());
  const TavrinPsdk sdk(runner, kStandin);
  // The two-byte character, the carriage return and the blank last line must come back unchanged,
  // which shows that the output is neither converted nor trimmed.
  writeFile("listing.txt", "Demo-5.9.0.1-\xC3\xA9-aarch64\r\n\n");
  {
    // Both variables end with this block, so the failure checks after it run without them.
    const ScopedVariable listing("STANDIN_PSDK_LISTING", folder.path().string() + "/listing.txt");
    const ScopedVariable banner("STANDIN_PSDK_BANNER", "Welcome\n");
    EXPECT_EQ(sdk.runCommandPsdkThrow(kListingCommand).standardOutput,
              "Welcome\n@@@@@\nDemo-5.9.0.1-\xC3\xA9-aarch64\r\n\n");
  }
  const ScopedVariable status("STANDIN_PSDK_STATUS", "3");
  const ScopedVariable text("STANDIN_PSDK_STDERR", "sign failed\n");
  // Narrows the forced failure: the echo call still exits with 0, while the sign call exits with
  // 3.
  const ScopedVariable failOn("STANDIN_PSDK_FAIL_ON", "sign");
  EXPECT_EQ(runner.runCommand(sdk.chroot(), {"echo", "delete"}).exitCode, 0);
  const RunResult failed = runner.runCommand(sdk.chroot(), {"rpmsign-external", "sign", "x"});
  EXPECT_EQ(failed.exitCode, 3);
  EXPECT_EQ(failed.standardOutput, "");
  EXPECT_EQ(failed.standardError, "sign failed\n");
}

TEST(StandinPsdk, SignsAndDeletesTheSignatureInPlace) {
  const TemporaryFolder folder;
  const ScopedDirectory inFolder(folder.path());
  const TavrinPsdk sdk(runner, kStandin);
  const std::string original = readFile(kStandin + "/demo/hello-1.0-1.noarch.rpm");
  writeFile("hello.rpm", original);
  writeFile("demo key.pem", readFile(kStandin + "/demo/demo-key.pem"));
  const std::string cert = kStandin + "/demo/demo-cert.pem";
  // Taken before the first command, so the comparison at the end covers deleting, signing and
  // signing again.
  const ino_t inode = inodeOf("hello.rpm");
  // The space in the key's file name also checks that the option arrives as one argument.
  const std::vector<std::string> sign = {"rpmsign-external", "sign", "--key=demo key.pem",
                                         "--cert=" + cert, "hello.rpm"};
  const std::vector<std::string> verify = {"rpmsign-external", "verify", "--cert=" + cert,
                                           "hello.rpm"};
  const std::vector<std::string> remove = {"rpmsign-external", "delete", "hello.rpm"};

  // Deleting from an unsigned package succeeds and changes no byte; verifying it afterwards exits
  // with 1.
  sdk.runCommandPsdkThrow(remove);
  EXPECT_EQ(readFile("hello.rpm"), original);
  EXPECT_EQ(runner.runCommand(sdk.chroot(), verify).exitCode, 1);

  sdk.runCommandPsdkThrow(sign);
  const std::string signedPackage = readFile("hello.rpm");
  // The signature is appended, so the signed file must begin with the complete original.
  EXPECT_EQ(signedPackage.substr(0, original.size()), original);
  // The search starts behind the original bytes, so a marker inside the package itself would not
  // count.
  EXPECT_NE(signedPackage.find("-----BEGIN STANDIN-PSDK SIGNATURE-----", original.size()),
            std::string::npos);
  EXPECT_EQ(sdk.runCommandPsdkThrow(verify).standardOutput, "Signature OK: hello.rpm\n");

  // Signing again replaces the signature instead of stacking a second one.
  sdk.runCommandPsdkThrow(sign);
  // Only the sizes are compared, which leaves room for signature bytes that differ from one
  // signing to the next; the verify call then checks the new signature.
  EXPECT_EQ(readFile("hello.rpm").size(), signedPackage.size());
  sdk.runCommandPsdkThrow(verify);

  sdk.runCommandPsdkThrow(remove);
  EXPECT_EQ(readFile("hello.rpm"), original);
  EXPECT_EQ(inodeOf("hello.rpm"), inode);
}

TEST(StandinPsdk, VerifyRejectsAChangedPackage) {
  const TemporaryFolder folder;
  const ScopedDirectory inFolder(folder.path());
  const TavrinPsdk sdk(runner, kStandin);
  writeFile("hello.rpm", readFile(kStandin + "/demo/hello-1.0-1.noarch.rpm"));
  const std::string cert = "--cert=" + kStandin + "/demo/demo-cert.pem";
  sdk.runCommandPsdkThrow(
      {"rpmsign-external", "sign", "--key=" + kStandin + "/demo/demo-key.pem", cert, "hello.rpm"});
  std::string changed = readFile("hello.rpm");
  // Changes one byte near the start and keeps the length, so the signature at the end is still
  // found but no longer matches the content.
  changed[12] = 'j';
  writeFile("hello.rpm", changed);
  const RunResult result =
      runner.runCommand(sdk.chroot(), {"rpmsign-external", "verify", cert, "hello.rpm"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.standardError, "rpmsign-external: signature does not match the certificate " +
                                      kStandin + "/demo/demo-cert.pem: hello.rpm\n");
}

TEST(StandinPsdk, SignRefusesKeysThatDoNotFitAndLeavesThePackage) {
  const TemporaryFolder folder;
  const ScopedDirectory inFolder(folder.path());
  const TavrinPsdk sdk(runner, kStandin);
  const std::string original = readFile(kStandin + "/demo/hello-1.0-1.noarch.rpm");
  writeFile("hello.rpm", original);
  const std::string key = kStandin + "/demo/demo-key.pem";
  const std::string cert = kStandin + "/demo/demo-cert.pem";
  // A well-formed key unrelated to the demo certificate is needed to reach the mismatch message; a
  // damaged file would be refused earlier as unreadable. The throwing run ends the test here if
  // the key cannot be made.
  runner.runCommandThrow("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                              "ec_paramgen_curve:P-256", "-out", "other.pem"});
  struct Case {
    std::string key;
    std::string cert;
    std::string package;
    std::string message;
  };
  // Each row spoils one of key, certificate and package and keeps the other two valid, so the
  // message can be traced to a single cause. Swapping in the certificate as key, or the key as
  // certificate, gives a file that exists but holds the wrong kind of PEM.
  const std::vector<Case> cases = {
      {"other.pem", cert, "hello.rpm",
       "rpmsign-external: key other.pem does not belong to the certificate " + cert + "\n"},
      {"missing.pem", cert, "hello.rpm", "rpmsign-external: key file not found: missing.pem\n"},
      {key, "missing.pem", "hello.rpm",
       "rpmsign-external: certificate file not found: missing.pem\n"},
      {cert, cert, "hello.rpm",
       "rpmsign-external: not a readable unencrypted PEM private key: " + cert + "\n"},
      {key, key, "hello.rpm", "rpmsign-external: not a PEM certificate: " + key + "\n"},
      {key, cert, "missing.rpm", "rpmsign-external: package file not found: missing.rpm\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto failure = failureOf<PlainFailure>([&] {
      sdk.runCommandPsdkThrow(
          {"rpmsign-external", "sign", "--key=" + c.key, "--cert=" + c.cert, c.package});
    });
    // Leaves the test when no failure was caught, as the next line dereferences it.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, c.message);
    // Checked after each row, so a refusal that had already touched the package would show up
    // beside its own trace message.
    EXPECT_EQ(readFile("hello.rpm"), original);
  }
}

}  // namespace
}  // namespace dravelin
