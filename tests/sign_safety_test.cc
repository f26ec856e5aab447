// SPDX-License-Identifier: Apache-2.0
// End-to-end: what a sign that fails, is cancelled, is killed or meets
// another sign of the same package leaves behind, on machines that run
// several builds at once, signers that rename, and folders that another
// account can write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/process_runner.h"
#include "tests/e2e_support.h"
#include "tests/sign_safety_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

// A second sign of a package whose first sign is still at work fails at
// once and touches nothing; the first ends as it would have alone.
TEST_F(SignSafetyTest, TwoSignsOfOnePackageAtOnce) {
  struct Row {
    const char* label;
    // What the first run's signer does before it waits.
    std::string firstSigner;
    // The second run's key: the demo key, or one that does not belong to
    // the certificate.
    std::string secondKey;
    // The first run is cancelled, or let go on and succeeds.
    bool cancelFirst;
  };
  ASSERT_EQ(ProcessRunner()
                .runCommand("/usr/bin/openssl", {"genrsa", "-out", "other-key.pem", "2048"})
                .exitCode,
            0);
  const Row rows[] = {
      {"both cancelled", halfWriteAndWait(), "demo/demo-key.pem", true},
      {"the first succeeds, the second has a wrong key", waitForGo(), "other-key.pem", false},
  };
  prepare(rpm);
  const std::set<std::string> demoFiles = namesIn("demo");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    resetGo();
    fs::remove("calls.log");
    const FullState signedOnce = fullStateOf(rpm);
    StartedTool first(signWith(rpm), before(row.firstSigner));
    ASSERT_GT(waiting(), 0) << "the first run's signer did not start";

    const RunResult second = run(signWith(rpm, row.secondKey), before(""));
    EXPECT_EQ(second.standardOutput, "");
    EXPECT_EQ(second.standardError, inProgress);
    EXPECT_EQ(second.exitCode, 1);
    // The first run's delete run, and nothing of the second's.
    EXPECT_EQ(calls(), "<rpmsign-external><delete><demo/hello-1.0-1.noarch.rpm>\n");
    EXPECT_EQ(read(copy), signedOnce.bytes) << "the first run's copy changed";

    if (row.cancelFirst) {
      ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
      // SIGTERM once the package is back, as ever.
      const std::optional<int> status = first.end(std::chrono::seconds(20));
      ASSERT_TRUE(status) << "the first run did not end";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
      expectAsBefore(signedOnce, rpm, true, row.label);
    } else {
      letGo();
      const std::optional<int> status = first.end(std::chrono::seconds(20));
      ASSERT_TRUE(status) << "the first run did not end";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      EXPECT_EQ(read("out"), "RPM signed successfully: demo/hello-1.0-1.noarch.rpm\n");
      const RunResult check = verify(rpm);
      EXPECT_EQ(check.exitCode, 0) << check.standardError;
    }
    EXPECT_EQ(namesIn("demo"), demoFiles);
  }
}

// Root signs a package in a folder that another account can write; while
// the sign runs, that account puts a link to a root-only file in the
// package's place. The restore replaces the link and writes nothing into
// that file.
TEST_F(SignSafetyTest, ALinkSwappedInByAnotherAccountIsReplacedNotWrittenThrough) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to sign as root and swap as another account";
  constexpr uid_t kOther = 65534;
  fs::create_directory("shared");
  ASSERT_EQ(chown("shared", kOther, kOther), 0);
  fs::copy_file(rpm, "shared/app.rpm");
  ASSERT_EQ(chown("shared/app.rpm", kOther, kOther), 0);
  prepare("shared/app.rpm");
  write("secret", "root only\n");
  fs::permissions("secret", fs::perms(0600));
  const FullState package = fullStateOf("shared/app.rpm");
  const FullState secret = fullStateOf("secret");

  const RunResult result =
      run(signWith("shared/app.rpm"),
          before("(cd shared && setpriv --reuid=65534 --regid=65534 --clear-groups -- "
                 "sh -c 'ln -s ../secret app.rpm.new && mv -f app.rpm.new app.rpm') || exit 99; "
                 "echo 'swapped by another account' >&2; exit 1"));
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "Error: Exception: swapped by another account\n\n");
  EXPECT_EQ(result.exitCode, 1);
  expectAsBefore(secret, "secret", true, "the root-only file");
  expectAsBefore(package, "shared/app.rpm", false, "the package");
  EXPECT_EQ(namesIn("shared"), std::set<std::string>{"app.rpm"});
}

// A signer that writes a new file and renames it over the package, as
// rpmsign does, and then fails. The delete run has changed the package in
// place before. A new file with the original bytes takes the path; a hard
// link that still keeps the original file gets its bytes back too.
TEST_F(SignSafetyTest, ASignerThatRenamesANewFileOverThePackage) {
  struct Row {
    const char* label;
    bool hardLink;
  };
  const Row rows[] = {
      // The original file is kept by a link: it takes the path back.
      {"a hard link keeps the original", true},
      // The original is gone: a new file takes the path.
      {"no other link", false},
  };
  prepare(rpm);
  // Another owner than the signer's, as root signs a user's package.
  if (getuid() == 0) {
    ASSERT_EQ(chown(rpm.c_str(), 65534, 65534), 0);
  }
  fs::permissions(rpm, fs::perms(0644));
  const std::string renaming =
      "p=${@: -1}; printf 'signed by renaming' >\"$p.new\"; chmod 600 \"$p.new\"; "
      "mv -f \"$p.new\" \"$p\"; echo 'renamed, then failed' >&2; exit 1";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.hardLink) fs::create_hard_link(rpm, "demo/hard.rpm");
    const std::set<std::string> demoFiles = namesIn("demo");
    const FullState signedOnce = fullStateOf(rpm);
    const RunResult result = run(signWith(rpm), before(renaming));
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "Error: Exception: renamed, then failed\n\n");
    EXPECT_EQ(result.exitCode, 1);
    expectAsBefore(signedOnce, rpm, false, row.label);
    if (row.hardLink) expectAsBefore(signedOnce, "demo/hard.rpm", true, "the hard link");
    EXPECT_EQ(namesIn("demo"), demoFiles);
    fs::remove("demo/hard.rpm");
  }
  EXPECT_EQ(verify(rpm).exitCode, 0);
}

// A tool killed by SIGKILL while the signer writes cannot put anything
// back: the next sign finds the copy it left, refuses to sign what may be a
// broken package, and says how to put the copy back.
TEST_F(SignSafetyTest, ASignAfterAKilledSignRefusesUntilTheCopyIsDealtWith) {
  prepare(rpm);
  const FullState signedOnce = fullStateOf(rpm);
  {
    StartedTool killed(signWith(rpm), before(halfWriteAndWait()));
    const pid_t signer = waiting();
    ASSERT_GT(signer, 0) << "the signer did not start";
    ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
    const std::optional<int> status = killed.end(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    // The signer it left behind, which would otherwise write on.
    kill(signer, SIGKILL);
  }
  const std::string halfWritten = read(rpm);
  ASSERT_NE(halfWritten, signedOnce.bytes);
  fs::remove("calls.log");

  const RunResult refused = run(signWith(rpm), before(""));
  EXPECT_EQ(refused.standardOutput, "");
  EXPECT_EQ(refused.standardError,
            "Error: FileSystemException: An earlier sign of this RPM file was interrupted and "
            "left a copy of its original bytes, path = 'demo/hello-1.0-1.noarch.rpm'\n"
            "The copy is " +
                copy + ". Put it back with: cp -- " + copy +
                " demo/hello-1.0-1.noarch.rpm && rm -- " + copy +
                "; or, if the package is sound, drop it with: rm -- " + copy + "\n");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
  EXPECT_EQ(read(rpm), halfWritten);
  EXPECT_EQ(read(copy), signedOnce.bytes);

  // As the message says.
  ASSERT_EQ(
      ProcessRunner()
          .runCommand("/bin/bash",
                      {"-c", "cp -- " + copy + " demo/hello-1.0-1.noarch.rpm && rm -- " + copy})
          .exitCode,
      0);
  EXPECT_EQ(read(rpm), signedOnce.bytes);
  const RunResult again = run(signWith(rpm), before(""));
  EXPECT_EQ(again.standardError, "");
  EXPECT_EQ(again.standardOutput, "RPM signed successfully: demo/hello-1.0-1.noarch.rpm\n");
  EXPECT_EQ(verify(rpm).exitCode, 0);
}

// However signing fails or is cancelled, the package keeps its time, so
// that a build that compares times does not redo its work.
TEST_F(SignSafetyTest, AFailedOrCancelledSignKeepsThePackagesTime) {
  struct Row {
    const char* label;
    std::map<std::string, std::string> environment;
    // Cancelled with SIGTERM once "ready" exists.
    bool cancel;
  };
  const Row rows[] = {
      {"delete run stops halfway",
       {{"STANDIN_PSDK_FAULT", "fail"}, {"STANDIN_PSDK_FAULT_ON", "delete"}},
       false},
      {"sign run stops halfway",
       {{"STANDIN_PSDK_FAULT", "fail"}, {"STANDIN_PSDK_FAULT_ON", "sign"}},
       false},
      {"sign run killed halfway",
       {{"STANDIN_PSDK_FAULT", "kill"}, {"STANDIN_PSDK_FAULT_ON", "sign"}},
       false},
      {"cancelled while the signer writes", {{"FAKE_BEFORE_SIGN", halfWriteAndWait()}}, true},
  };
  prepare(rpm);
  const FullState signedOnce = fullStateOf(rpm);
  const std::set<std::string> demoFiles = namesIn("demo");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    resetGo();
    StartedTool tool(signWith(rpm), row.environment);
    ASSERT_NO_FATAL_FAILURE(endRun(tool, row.cancel, 1));
    expectAsBefore(signedOnce, rpm, true, row.label);
    EXPECT_EQ(namesIn("demo"), demoFiles);
  }
}

// Cancelled after the signer put a folder where the package was: the bytes
// cannot go back, and the tool still ends by the signal, but only once it has
// said where they are kept, as a failed sign would.
TEST_F(SignSafetyTest, ACancelledSignWhoseBytesCannotGoBackNamesTheirCopy) {
  prepare(rpm);
  const std::string signedOnce = read(rpm);
  StartedTool tool(signWith(rpm),
                   before("p=${@: -1}; rm -f -- \"$p\" && mkdir -- \"$p\"; " + waitForGo()));
  ASSERT_NO_FATAL_FAILURE(endRun(tool, true, 1));
  EXPECT_EQ(read("out"), "");
  const std::string err = read("err");
  const std::string note = "The package's original bytes could not be put back (";
  ASSERT_TRUE(err.starts_with(note)) << err;
  ASSERT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with(" and are kept in " + copy + ". Put them back with: cp -- " + copy +
                            " " + rpm + " && rm -- " + copy + "\n"))
      << err;
  EXPECT_TRUE(read(copy) == signedOnce) << "the copy named is not the package's bytes";
}

// A file-size limit below the package's size: the copy cannot be made, the
// tool says so instead of dying by SIGXFSZ, and nothing runs in the SDK.
TEST_F(SignSafetyTest, AFileSizeLimitBelowThePackagesSizeIsACopyFailure) {
  std::string big;
  for (int i = 0; big.size() < 200 * 1024; ++i) big += static_cast<char>(i * 13 % 256);
  write("big.rpm", big);
  const RunResult result = ProcessRunner().runCommand(
      "/bin/bash",
      {"-c", "ulimit -f 64 && exec \"$@\"", "bash", "/usr/bin/env",
       "STANDIN_PSDK_LOG=" + (folder / "calls.log").string(), DRAVELIN_BINARY, "sign", "--psdkPath",
       "sdk", "--rpmPath", "big.rpm", "--keyPath", key, "--certPath", cert});
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "Error: FileSystemException: Cannot keep a copy of the RPM file, path = 'big.rpm' (OS "
            "Error: File too large, errno = 27)\n" +
                copyOnlyBesideNote(".big.rpm.dravelin-backup"));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log"));
  EXPECT_TRUE(read("big.rpm") == big);
  for (const std::string& name : namesIn(".")) {
    EXPECT_FALSE(name.find(".dravelin-") != std::string::npos) << name;
  }
}

// A file in a folder that takes no copy (/proc) is not signed: nothing
// runs in the SDK.
TEST_F(SignSafetyTest, AFileWhoseFolderTakesNoCopyIsNotSigned) {
  const RunResult result = run({"sign", "--psdkPath", "sdk", "--rpmPath", "/proc/version",
                                "--keyPath", key, "--certPath", cert},
                               logged());
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.exitCode, 1);
  const std::string err(result.standardError);
  // Root may open it for writing; anyone else may not.
  EXPECT_TRUE(
      err.starts_with("Error: FileSystemException: Cannot keep a copy of the RPM file, path = "
                      "'/proc/version' (OS Error: ") ||
      err.starts_with("Error: FileSystemException: Cannot open the RPM file for writing, "
                      "path = '/proc/version' (OS Error: Permission denied"))
      << err;
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
}

// The note that names a kept copy is one line, whatever bytes the package's
// name holds: the copy's path is written as a shell word.
TEST_F(SignSafetyTest, TheNoteStaysOneLineForAnyName) {
  const std::string name = "demo/a\nb\xff.rpm";
  fs::copy_file(rpm, name);
  signWithTheStandIn(name);
  const std::string signedOnce = read(name);
  StartedTool tool(signWith(name),
                   {{"STANDIN_PSDK_FAULT", "swap"}, {"STANDIN_PSDK_FAULT_ON", "sign"}});
  const std::optional<int> status = tool.end(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string copy = "$'demo/.a\\nb\\xff.rpm.dravelin-backup'";
  const std::string note =
      "The package's original bytes could not be put back (OS Error: Is a directory, errno = "
      "21) and are kept in " +
      copy + ". Put them back with: cp -- " + copy + " $'demo/a\\nb\\xff.rpm' && rm -- " + copy +
      " (in bash or zsh)\n";
  // The first line is the runner's: the signer's message, which names the
  // package, is not UTF-8.
  const std::string err = read("err");
  EXPECT_TRUE(err.starts_with("Error: FormatException: Invalid UTF-8 byte")) << err;
  EXPECT_TRUE(err.ends_with(")\n" + note)) << err;
  EXPECT_TRUE(read("demo/.a\nb\xff.rpm.dravelin-backup") == signedOnce);
}

// The entry program cannot start: that is reported as it always was, and no
// copy is tried first, so a user who may not write the package's folder
// sees the real failure.
TEST_F(SignSafetyTest, AnEntryProgramThatCannotStartIsReportedBeforeAnyCopy) {
  fs::create_directory("not-executable");
  write("not-executable/sdk-chroot", "#!/bin/sh\n");
  const FolderThatTakesNoFile closed("demo");
  if (!closed.reason().empty()) GTEST_SKIP() << closed.reason();
  struct Row {
    std::string psdkPath;
    std::string error;
  };
  const Row rows[] = {
      {"nowhere", "No such file or directory"},
      {"not-executable", "Permission denied"},
      {rpm, "Not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.psdkPath);
    const RunResult result = run({"sign", "--psdkPath", row.psdkPath, "--rpmPath", rpm, "--keyPath",
                                  key, "--certPath", cert});
    EXPECT_EQ(result.standardError, "Error: ProcessException: " + row.error +
                                        "\n  Command: " + row.psdkPath +
                                        "/sdk-chroot rpmsign-external delete " + rpm + "\n");
    EXPECT_EQ(result.exitCode, 1);
  }
}

}  // namespace
}  // namespace dravelin
