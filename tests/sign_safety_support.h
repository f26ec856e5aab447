// SPDX-License-Identifier: Apache-2.0
#pragma once

// The fixture of the end-to-end tests of what a sign leaves behind: the
// stand-in SDK behind an entry program of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {

constexpr time_t kOldTime = 1000000;

// The note of a sign refused because no copy can be kept beside the
// package, whose copy would be `copy`.
inline std::string copyOnlyBesideNote(const std::string& copy) {
  return "Its copy can only be kept beside it, as " + copy +
         ": make room there, or let this account write that folder\n";
}

// The entry program "fake" runs the shell code in FAKE_BEFORE_DELETE or
// FAKE_BEFORE_SIGN, if any, before the delete or the sign run (the package
// is its last argument, ${@: -1}), then hands the call on to the stand-in.
class SignSafetyTest : public SignTest {
 protected:
  SignSafetyTest() {
    fs::create_directories("fake");
    write("fake/sdk-chroot",
          "#!/bin/bash\n"
          "if [[ ${2-} == delete && -n ${FAKE_BEFORE_DELETE-} ]]; then\n"
          "  eval \"$FAKE_BEFORE_DELETE\"\n"
          "fi\n"
          "if [[ ${2-} == sign && -n ${FAKE_BEFORE_SIGN-} ]]; then eval \"$FAKE_BEFORE_SIGN\"; fi\n"
          "exec \"" +
              (folder / "sdk" / "sdk-chroot").string() + "\" \"$@\"\n");
    fs::permissions("fake/sdk-chroot", fs::perms(0755));
  }

  std::vector<std::string> signWith(const std::string& package,
                                    const std::string& keyPath = "demo/demo-key.pem") const {
    return {"sign",      "--psdkPath", "fake",       "--rpmPath", package,
            "--keyPath", keyPath,      "--certPath", cert};
  }
  std::map<std::string, std::string> before(const std::string& code) const {
    return logged({{"FAKE_BEFORE_SIGN", code}});
  }

  // Signed once, with an old time, as a build leaves a package.
  void prepare(const std::string& package) const {
    signWithTheStandIn(package);
    const timespec old[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, package.c_str(), old, 0), 0);
  }

  struct FullState {
    std::string bytes;
    struct stat status;
  };
  static FullState fullStateOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return {read(path), status};
  }
  // The path names a regular file with the bytes, mode, owner and time it
  // had; the same file when `sameFile`.
  static void expectAsBefore(const FullState& before, const fs::path& path, bool sameFile,
                             const std::string& label) {
    const FullState now = fullStateOf(path);
    EXPECT_TRUE(S_ISREG(now.status.st_mode)) << label;
    EXPECT_TRUE(now.bytes == before.bytes) << label << ": the package's bytes differ";
    EXPECT_EQ(now.status.st_mode, before.status.st_mode) << label;
    EXPECT_EQ(now.status.st_uid, before.status.st_uid) << label;
    EXPECT_EQ(now.status.st_gid, before.status.st_gid) << label;
    EXPECT_EQ(now.status.st_mtim.tv_sec, before.status.st_mtim.tv_sec) << label;
    EXPECT_EQ(now.status.st_mtim.tv_nsec, before.status.st_mtim.tv_nsec) << label;
    EXPECT_EQ(now.status.st_ino == before.status.st_ino, sameFile) << label;
  }

  // The same, once it has written half of the package.
  static std::string halfWriteAndWait() {
    return "p=${@: -1}; truncate -s 60 -- \"$p\"; echo half-written >>\"$p\"; " + waitForGo();
  }
  // Shell code that writes half of the package and kills the tool, which
  // is its parent, as SIGKILL or a crash ends a run that nothing can stop.
  static std::string halfWriteAndKillTheTool() {
    return "p=${@: -1}; truncate -s 60 -- \"$p\"; echo half-written >>\"$p\"; kill -KILL $PPID; "
           "exit 1";
  }

  // Lets the tool end: cancelled with SIGTERM once its signer waits, it
  // ends by that signal; else with `exitCode`.
  void endRun(StartedTool& tool, bool cancel, int exitCode) const {
    if (cancel) {
      ASSERT_GT(waiting(), 0);
      ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
    }
    const std::optional<int> status = tool.end(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "the tool did not end";
    if (cancel) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == exitCode) << *status;
    }
  }

  const std::string copy = "demo/.hello-1.0-1.noarch.rpm.dravelin-backup";
  const std::string inProgress =
      "Error: FileSystemException: Another sign of this RPM file is in progress, path = "
      "'demo/hello-1.0-1.noarch.rpm'\n";
};

}  // namespace dravelin
