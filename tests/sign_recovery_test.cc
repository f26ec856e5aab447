// SPDX-License-Identifier: Apache-2.0
// End-to-end: a sign's recovery. What a sign that fails, is cancelled, is
// killed or meets another sign of the same package leaves behind; the copy
// it keeps of the package against what happens outside the tool's view
// (files that another account plants where the copy goes, signers that
// replace, remove or append to the package, copies that a killed run
// leaves for the next run to find, links and hard links to the package);
// and the advice it gives, on machines that run several builds at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/file_descriptor.h"
#include "lib/process_runner.h"
#include "lib/sha256.h"
#include "lib/utils.h"
#include "tests/e2e_support.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

constexpr time_t kOldTime = 1000000;

// The mode of `path` as a note writes it: four octal digits.
std::string modeOf(const std::string& path) { return octal(statusOf(path).st_mode); }

// The commands of a note that put the bytes of `copy` back at `path` with
// `mode` and remove the copy: written for a regular file at the path, or
// for nothing there. The words are the note's, quoted where they must be.
enum class AtPath { File, Nothing };
std::string putBackCommands(const std::string& copy, const std::string& path, AtPath at,
                            const std::string& mode) {
  return std::string(at == AtPath::File ? "test -f " : "test ! -e ") + path + " && test ! -h " +
         path + " && cp -- " + copy + " " + path + " && chmod " + mode + " -- " + path +
         " && rm -- " + copy;
}

// The note of a restore whose bytes could not go back to `path`, where a
// folder is now, and are kept in `copy`.
std::string keptNote(const std::string& copy, const std::string& path, const std::string& mode,
                     const std::string& error = "OS Error: Is a directory, errno = 21") {
  return "The package's original bytes could not be put back (" + error + ") and are kept in " +
         copy + ". " + path + " is now a folder: move it away, then put them back with: " +
         putBackCommands(copy, path, AtPath::Nothing, mode);
}

// The note of a sign refused because no copy can be kept beside the
// package, whose copy would be `copy`.
std::string copyOnlyBesideNote(const std::string& copy) {
  return "Its copy can only be kept beside it, as " + copy +
         ": make room there, or let this account write that folder\n";
}

constexpr uid_t kOther = 65534;

// The record a whole copy of `bytes`, taken of the file `package`, carries
// while its sign runs.
std::string recordOf(const std::string& bytes, const fs::path& package) {
  return "1 " + std::to_string(bytes.size()) + " " + sha256Of(bytes) + " " +
         std::to_string(statusOf(package).st_ino) + " " + modeOf(package) + " kept " +
         package.filename().string();
}

std::string refusal(const std::string& path) {
  return "Error: FileSystemException: An earlier sign of this RPM file was interrupted and left a "
         "copy of its original bytes, path = '" +
         path + "'\n";
}

std::string putBackAdvice(const std::string& copy, const std::string& path,
                          const std::string& mode) {
  return "The copy is " + copy +
         ". Put it back with: " + putBackCommands(copy, path, AtPath::File, mode) +
         "; or, if the package is sound, drop it with: rm -- " + copy + "\n";
}

// Why the tool cannot run under strace here; nothing when it can.
std::optional<std::string> straceUnavailable() {
#ifdef DRAVELIN_TOOL_EMULATED
  return "the tool runs under qemu-user, which strace would trace instead";
#else
  if (access("/usr/bin/strace", X_OK) != 0) return "no /usr/bin/strace (tools/setup --test)";
  const RunResult probe =
      ProcessRunner().runCommand("/usr/bin/strace", {"-o", "/dev/null", "true"});
  if (probe.exitCode != 0) return "strace cannot trace here: " + probe.standardError;
  return std::nullopt;
#endif
}

// Beside the stand-in SDK, the entry program "fake"
// (tests/programs/sdk/hooked_chroot.sh), which runs the shell code in
// FAKE_BEFORE_DELETE or FAKE_BEFORE_SIGN, if any, before the delete or the
// sign run (the package is its last argument, ${@: -1}), then hands the call
// on to the stand-in. Beside the demo package, a package of its own in
// "pkgs", signed once, with an old time.
class SignRecoveryTest : public EndToEndTest {
 protected:
  SignRecoveryTest() {
    fs::create_directories("fake");
    installProgram("hooked_chroot.sh", "fake/sdk-chroot");
    fs::create_directory("pkgs");
    fs::copy_file(rpm, package);
    prepare(package);
    signedOnce = read(package);
    mode = modeOf(package);
  }

  std::vector<std::string> signWith(const std::string& path,
                                    const std::string& keyPath = "demo/demo-key.pem") const {
    return {"sign",      "--psdkPath", "fake",       "--rpmPath", path,
            "--keyPath", keyPath,      "--certPath", cert};
  }
  std::map<std::string, std::string> before(const std::string& code) const {
    return logged({{"FAKE_BEFORE_SIGN", code}});
  }

  // Signed once, with an old time, as a build leaves a package.
  void prepare(const std::string& path) const {
    signWithTheStandIn(path);
    const timespec old[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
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

  // "shared/app.rpm", the caller's copy of the package in a sticky folder
  // that every account may write, as /tmp; the test's folder open to every
  // account.
  void shareAPackage() const {
    fs::permissions(folder, fs::perms(0755));
    fs::create_directory("shared");
    fs::permissions("shared", fs::perms(01777));
    fs::copy_file(package, "shared/app.rpm");
  }

  // The shell words that run `command` as another account, as root can.
  static std::string asOther(const std::string& command) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '" + command + "'";
  }
  static bool asRoot() { return getuid() == 0; }

  // The sign stopped before anything ran in the SDK, status 1, saying
  // `err`.
  void expectRefused(const RunResult& result, const std::string& err) const {
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, err);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
  }

  // The tool under strace with `options` (no -f: the tool alone), its
  // trace in "trace.log". The exit code is the shell's ($?) for strace,
  // which ends as the tool does.
  RunResult signUnderStrace(const std::vector<std::string>& options, const std::string& path,
                            const std::map<std::string, std::string>& environment = {}) const {
    std::vector<std::string> arguments{"-c", "\"$@\" 2>err; echo $? >status", "bash",
                                       "/usr/bin/env"};
    for (const auto& [name, value] : logged(environment)) arguments.push_back(name + "=" + value);
    // LeakSanitizer cannot work in a traced process; the other tests run it.
    const char* asan = getenv("ASAN_OPTIONS");
    arguments.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                        ":detect_leaks=0");
    arguments.insert(arguments.end(), {"/usr/bin/strace", "-o", "trace.log"});
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(DRAVELIN_BINARY);
    for (const std::string& word : signWith(path)) arguments.push_back(word);
    RunResult result = ProcessRunner().runCommand("/bin/bash", arguments);
    result.exitCode = std::stoll(concat({"0", read("status")}));
    result.standardError = read("err");
    return result;
  }

  // The demo package's copy while a sign runs, and what a second sign of
  // it says meanwhile.
  const std::string copy = "demo/.hello-1.0-1.noarch.rpm.dravelin-backup";
  const std::string inProgress =
      "Error: FileSystemException: Another sign of this RPM file is in progress, path = "
      "'demo/hello-1.0-1.noarch.rpm'\n";

  // The package of its own, its copy while a sign runs, and its bytes and
  // mode as it was signed once.
  const std::string package = "pkgs/app.rpm";
  const std::string besideCopy = "pkgs/.app.rpm.dravelin-backup";
  std::string signedOnce;
  std::string mode;
};

// Whichever way signing fails, the package ends as it was, in the same file,
// the failure is reported as ever, and no copy is left beside the package.
TEST_F(SignRecoveryTest, FailedSigningLeavesThePackageAsItWas) {
  struct Failing {
    const char* label;
    std::map<std::string, std::string> environment;
    std::string err;
  };
  const std::string halfway =
      "Error: Exception: rpmsign-external: stopped halfway through writing "
      "demo/hello-1.0-1.noarch.rpm\n\n";
  const Failing cases[] = {
      {"delete run fails",
       {{"STANDIN_PSDK_FAIL_ON", "delete"},
        {"STANDIN_PSDK_STATUS", "1"},
        {"STANDIN_PSDK_STDERR", "cannot delete\n"}},
       "Error: Exception: cannot delete\n\n"},
      {"delete run stops halfway",
       {{"STANDIN_PSDK_FAULT", "fail"}, {"STANDIN_PSDK_FAULT_ON", "delete"}},
       halfway},
      {"sign run fails",
       {{"STANDIN_PSDK_FAIL_ON", "sign"}, {"STANDIN_PSDK_STATUS", "7"}},
       "Error: Exception: \n"},
      {"sign run stops halfway",
       {{"STANDIN_PSDK_FAULT", "fail"}, {"STANDIN_PSDK_FAULT_ON", "sign"}},
       halfway},
      {"sign run killed halfway",
       {{"STANDIN_PSDK_FAULT", "kill"}, {"STANDIN_PSDK_FAULT_ON", "sign"}},
       "Error: Exception: \n"},
  };
  signWithTheStandIn(rpm);
  fs::permissions(rpm, fs::perms(0640));
  const PackageState before = stateOf(rpm);
  const std::set<std::string> demoFiles = namesIn("demo");
  for (Failing c : cases) {
    const RunResult result = run(signWords, c.environment);
    EXPECT_EQ(result.standardOutput, "") << c.label;
    EXPECT_EQ(result.standardError, c.err) << c.label;
    EXPECT_EQ(result.exitCode, 1) << c.label;
    expectSameState(before, stateOf(rpm), c.label);
    EXPECT_EQ(namesIn("demo"), demoFiles) << c.label;
  }
}

TEST_F(SignRecoveryTest, OriginalBytesThatCannotBePutBackAreKeptAndNamed) {
  signWithTheStandIn(rpm);
  const std::string signedOnce = read(rpm);
  const std::string mode = modeOf(rpm);
  const RunResult result =
      run(signWords, {{"STANDIN_PSDK_FAULT", "swap"}, {"STANDIN_PSDK_FAULT_ON", "sign"}});
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.standardError,
            "Error: Exception: rpmsign-external: replaced demo/hello-1.0-1.noarch.rpm by a "
            "folder\n\n" +
                keptNote(copy, rpm, mode) + "\n");
  EXPECT_TRUE(read(copy) == signedOnce) << "the kept copy differs from the package";
}

// The package's folder takes no new file (immutable for root, mode 0555 for
// anyone else), while the package itself can be written: the copy has no
// other place, so nothing runs and nothing changes.
TEST_F(SignRecoveryTest, PackageFolderThatCannotTakeTheCopy) {
  const PackageState before = stateOf(rpm);
  const std::set<std::string> demoFiles = namesIn("demo");
  RunResult result;
  {
    const FolderThatTakesNoFile closed("demo");
    if (!closed.reason().empty()) GTEST_SKIP() << closed.reason();
    result = run(signWords, logged());
  }
  const std::string error =
      getuid() == 0 ? "Operation not permitted, errno = 1" : "Permission denied, errno = 13";
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "Error: FileSystemException: Cannot keep a copy of the RPM file, path = '" + rpm +
                "' (OS Error: " + error +
                ")\nIts copy can only be kept beside it, as "
                "demo/.hello-1.0-1.noarch.rpm.dravelin-backup: make room there, or let this "
                "account write that folder\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log"));
  expectSameState(before, stateOf(rpm), "refused");
  EXPECT_EQ(namesIn("demo"), demoFiles);
}

// A second sign of a package whose first sign is still at work fails at
// once and touches nothing; the first ends as it would have alone.
TEST_F(SignRecoveryTest, TwoSignsOfOnePackageAtOnce) {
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

// Two signs of one package at once, with a reader's lock on the package:
// the first is held right after each of its calls on files and folders in
// turn, while the second runs to its end. Each ends signed, or stops with
// "Another sign of this RPM file is in progress" and leaves nothing; at
// least one signs; and nothing is left that the next sign would take for an
// interrupted sign's copy.
TEST_F(SignRecoveryTest, TwoSignsMeetingAtAnyCallKeepApart) {
#ifndef DRAVELIN_CALL_SHIM
  GTEST_SKIP() << "no call shim in a cross build: qemu-user's loader would take it";
#else
  prepare(rpm);
  const std::set<std::string> demoFiles = namesIn("demo");
  const FileDescriptor reader(open(rpm.c_str(), O_RDONLY | O_CLOEXEC));
  struct flock readLock {};
  readLock.l_type = F_RDLCK;
  readLock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(reader.get(), F_OFD_SETLK, &readLock), 0) << std::strerror(errno);
  ASSERT_EQ(mkfifo("held", 0600), 0);
  ASSERT_EQ(mkfifo("go-on", 0600), 0);
  // Held open both ways, so that neither side waits for the other to open.
  const FileDescriptor held(open("held", O_RDWR | O_CLOEXEC));
  const FileDescriptor goOn(open("go-on", O_RDWR | O_CLOEXEC));
  auto shim = [&](int64_t call) {
    return std::map<std::string, std::string>{
        {"LD_PRELOAD", DRAVELIN_CALL_SHIM},
        {"DRAVELIN_TEST_SHIM", "hold-at-call"},
        {"DRAVELIN_TEST_SHIM_CALL", std::to_string(call)},
        {"DRAVELIN_TEST_SHIM_HELD", (folder / "held").string()},
        {"DRAVELIN_TEST_SHIM_GO", (folder / "go-on").string()},
        {"DRAVELIN_TEST_SHIM_LOG", (folder / "shim.log").string()},
        // AddressSanitizer wants its runtime first among the libraries.
        {"ASAN_OPTIONS", asanOptions("verify_asan_link_order=0")}};
  };
  // How many such calls a sign alone makes.
  const RunResult alone = run(signWith(rpm), shim(0));
  ASSERT_EQ(alone.exitCode, 0) << alone.standardError;
  const std::string log = read("shim.log");
  const size_t at = log.rfind("calls ");
  ASSERT_NE(at, std::string::npos) << log;
  const int64_t calls = std::stoll(log.substr(at + 6));
  ASSERT_GT(calls, 10) << log;

  // The second sign names the package as the first does, or through a hard
  // link in another folder, where only the file's mark keeps them apart.
  fs::create_directory("other");
  fs::create_hard_link(rpm, "other/hello.rpm");
  const bool marks = setxattr(rpm.c_str(), "user.probe", "1", 1, 0) == 0;
  for (const std::string& secondPath : {rpm, std::string("other/hello.rpm")}) {
    if (secondPath != rpm && !marks) {
      std::cout << "[ SKIPPED  ] through a hard link: no user extended attributes here, so no "
                   "mark keeps signs through two folders apart\n";
      continue;
    }
    for (int64_t call = 1; call <= calls; ++call) {
      SCOPED_TRACE("the first sign held after its call " + std::to_string(call) +
                   ", the second through " + secondPath);
      StartedTool first(signWith(rpm), shim(call));
      const FileDescriptor firstEnds(static_cast<int>(syscall(SYS_pidfd_open, first.pid(), 0)));
      pollfd waits[2] = {{held.get(), POLLIN, 0}, {firstEnds.get(), POLLIN, 0}};
      ASSERT_GT(poll(waits, 2, 20000), 0) << "the first sign neither held nor ended";
      const bool wasHeld = (waits[0].revents & POLLIN) != 0;
      if (wasHeld) {
        char line[5];
        ASSERT_EQ(::read(held.get(), line, sizeof line), 5);
      }
      const RunResult second = run(signWith(secondPath), logged());
      if (wasHeld) {
        ASSERT_EQ(::write(goOn.get(), "\n", 1), 1);
      }
      const std::optional<int> status = first.end(std::chrono::seconds(20));
      ASSERT_TRUE(status) << "the first sign did not end";
      const bool firstSigned = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      if (firstSigned) {
        EXPECT_EQ(read("out"), "RPM signed successfully: " + rpm + "\n");
        EXPECT_EQ(read("err"), "");
      } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_EQ(read("out"), "");
        EXPECT_EQ(read("err"), inProgress);
      }
      if (second.exitCode == 0) {
        EXPECT_EQ(second.standardOutput, "RPM signed successfully: " + secondPath + "\n");
        EXPECT_EQ(second.standardError, "");
      } else {
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_EQ(second.standardOutput, "");
        EXPECT_EQ(second.standardError,
                  "Error: FileSystemException: Another sign of this RPM file is in progress, "
                  "path = '" +
                      secondPath + "'\n");
      }
      EXPECT_TRUE(firstSigned || second.exitCode == 0) << "neither sign signed";
      // Never both at once: the stand-in's log shows each sign's two runs
      // one after the other.
      EXPECT_EQ(namesIn("demo"), demoFiles) << "a sign left a name beside the package";
      EXPECT_EQ(namesIn("other"), std::set<std::string>{"hello.rpm"});
      EXPECT_FALSE(attributeOf(rpm, "user.dravelin.copy")) << "a sign left its mark";
      EXPECT_EQ(verify(rpm).exitCode, 0);
      if (::testing::Test::HasFailure()) return;
    }
  }
#endif
}

// Another account's sign of its own package while root holds that file open
// for writing: the kernel gives no lease on a file open for writing, and
// the sign may not end a program of root's. It fails, and the package gets
// its bytes back.
TEST_F(SignRecoveryTest, AWriterTheSignCannotEndFailsIt) {
  const AnotherAccountsTool nobody;
  if (!nobody.reason().empty()) GTEST_SKIP() << nobody.reason();
  fs::permissions(folder, fs::perms(0755));
  for (const std::string& file : {key, cert}) fs::permissions(file, fs::perms(0644));
  fs::create_directory("mine");
  ASSERT_EQ(chown("mine", AnotherAccountsTool::kUid, AnotherAccountsTool::kUid), 0);
  fs::copy_file(rpm, "mine/app.rpm");
  ASSERT_EQ(chown("mine/app.rpm", AnotherAccountsTool::kUid, AnotherAccountsTool::kUid), 0);
  const std::string before = read("mine/app.rpm");
  const FileDescriptor holder(open("mine/app.rpm", O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(holder.isOpen()) << std::strerror(errno);
  const RunResult result =
      nobody.run({"sign", "--psdkPath", (folder / "sdk").string(), "--rpmPath", "mine/app.rpm",
                  "--keyPath", (folder / key).string(), "--certPath", (folder / cert).string()});
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "Error: FileSystemException: A program that the sign cannot end still has the RPM "
            "file open for writing, path = 'mine/app.rpm'\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(read("mine/app.rpm") == before) << "the package is not as it was";
  EXPECT_EQ(namesIn("mine"), std::set<std::string>{"app.rpm"});
}

// A signer that takes a POSIX write lock on the package it writes, as lockf
// and fcntl do (and flock on NFS): nothing of the tool's is in its way.
TEST_F(SignRecoveryTest, ASignerThatLocksThePackageSigns) {
  prepare(rpm);
  const std::string lock =
      "perl -MFcntl -e 'open(my $f, \"+<\", $ARGV[0]) or die \"$!\\n\"; "
      "my $lock = pack(\"s s x4 q q i x4\", F_WRLCK, 0, 0, 0, 0); "
      "fcntl($f, F_SETLK, $lock) or die \"cannot lock: $!\\n\"' -- \"${@: -1}\" || exit 1";
  const RunResult result = run(signWith(rpm), before(lock));
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.standardOutput, "RPM signed successfully: " + rpm + "\n");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(verify(rpm).exitCode, 0);
}

// While the sign runs, a link to a file the signing account may write
// takes the package's place (another account's package, signed by root,
// when root can). The restore replaces the link and writes nothing into that
// file. Another account cannot make the swap: the path rule refuses a
// folder that it may change.
TEST_F(SignRecoveryTest, ALinkSwappedInIsReplacedNotWrittenThrough) {
  fs::create_directory("shared");
  fs::copy_file(rpm, "shared/app.rpm");
  if (getuid() == 0) {
    ASSERT_EQ(chown("shared/app.rpm", 65534, 65534), 0);
  }
  prepare("shared/app.rpm");
  write("secret", "the signer's only\n");
  fs::permissions("secret", fs::perms(0600));
  const FullState package = fullStateOf("shared/app.rpm");
  const FullState secret = fullStateOf("secret");

  const RunResult result =
      run(signWith("shared/app.rpm"),
          before("(cd shared && ln -s ../secret app.rpm.new && mv -f app.rpm.new app.rpm) || "
                 "exit 99; echo 'swapped' >&2; exit 1"));
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "Error: Exception: swapped\n\n");
  EXPECT_EQ(result.exitCode, 1);
  expectAsBefore(secret, "secret", true, "the signer's own file");
  expectAsBefore(package, "shared/app.rpm", false, "the package");
  EXPECT_EQ(namesIn("shared"), std::set<std::string>{"app.rpm"});
}

// A signer that writes a new file and renames it over the package, as
// rpmsign does, and then fails. The delete run has changed the package in
// place before. A new file with the original bytes takes the path; a hard
// link that still keeps the original file gets its bytes back too.
TEST_F(SignRecoveryTest, ASignerThatRenamesANewFileOverThePackage) {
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
TEST_F(SignRecoveryTest, ASignAfterAKilledSignRefusesUntilTheCopyIsDealtWith) {
  prepare(rpm);
  const FullState signedOnce = fullStateOf(rpm);
  const std::string mode = modeOf(rpm);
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
                copy + ". Put it back with: " + putBackCommands(copy, rpm, AtPath::File, mode) +
                "; or, if the package is sound, drop it with: rm -- " + copy + "\n");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
  EXPECT_EQ(read(rpm), halfWritten);
  EXPECT_EQ(read(copy), signedOnce.bytes);

  // As the message says.
  ASSERT_EQ(ProcessRunner()
                .runCommand("/bin/bash", {"-c", putBackCommands(copy, rpm, AtPath::File, mode)})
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
TEST_F(SignRecoveryTest, AFailedOrCancelledSignKeepsThePackagesTime) {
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
      // Before anything wrote the package: the same bytes, the same second,
      // another nanosecond, which only a time compared whole tells.
      {"the signer leaves another time in the same second",
       {{"FAKE_BEFORE_DELETE",
         "touch -d @" + std::to_string(kOldTime) + ".5 -- \"${@: -1}\"; exit 1"}},
       false},
  };
  prepare(rpm);
  const timespec withNanoseconds[2] = {{kOldTime, 123456789}, {kOldTime, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, rpm.c_str(), withNanoseconds, 0), 0);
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
TEST_F(SignRecoveryTest, ACancelledSignWhoseBytesCannotGoBackNamesTheirCopy) {
  prepare(rpm);
  const std::string signedOnce = read(rpm);
  const std::string mode = modeOf(rpm);
  StartedTool tool(signWith(rpm),
                   before("p=${@: -1}; rm -f -- \"$p\" && mkdir -- \"$p\"; " + waitForGo()));
  ASSERT_NO_FATAL_FAILURE(endRun(tool, true, 1));
  EXPECT_EQ(read("out"), "");
  const std::string err = read("err");
  const std::string note = "The package's original bytes could not be put back (";
  ASSERT_TRUE(err.starts_with(note)) << err;
  ASSERT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with(keptNote(copy, rpm, mode).substr(note.size()) + "\n")) << err;
  EXPECT_TRUE(read(copy) == signedOnce) << "the copy named is not the package's bytes";
}

// A file-size limit below the package's size: the copy cannot be made, the
// tool says so instead of dying by SIGXFSZ, and nothing runs in the SDK.
TEST_F(SignRecoveryTest, AFileSizeLimitBelowThePackagesSizeIsACopyFailure) {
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
TEST_F(SignRecoveryTest, AFileWhoseFolderTakesNoCopyIsNotSigned) {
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
TEST_F(SignRecoveryTest, TheNoteStaysOneLineForAnyName) {
  const std::string name = "demo/a\nb\xff.rpm";
  fs::copy_file(rpm, name);
  signWithTheStandIn(name);
  const std::string signedOnce = read(name);
  const std::string mode = modeOf(name);
  StartedTool tool(signWith(name),
                   {{"STANDIN_PSDK_FAULT", "swap"}, {"STANDIN_PSDK_FAULT_ON", "sign"}});
  const std::optional<int> status = tool.end(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string copy = "$'demo/.a\\nb\\xff.rpm.dravelin-backup'";
  const std::string note = keptNote(copy, "$'demo/a\\nb\\xff.rpm'", mode) + " (in bash or zsh)\n";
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
TEST_F(SignRecoveryTest, AnEntryProgramThatCannotStartIsReportedBeforeAnyCopy) {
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

// Another account plants something where a copy of root's package would
// be: in TMPDIR under the name that copies had there, which neither blocks
// nor is advised back; or beside the package, under the copy's name or the
// hidden name, in a sticky folder that every account may write, as /tmp,
// which refuses the sign before anything changes, naming what is in the
// way.
TEST_F(SignRecoveryTest, WhatAnotherAccountPlantsIsNeverAdvisedBack) {
  if (!asRoot()) GTEST_SKIP() << "needs root, to sign as root and plant as another account";
  ASSERT_NO_FATAL_FAILURE(shareAPackage());
  fs::create_directory("tmp");
  fs::permissions("tmp", fs::perms(01777));
  write("secret", "root only\n");
  fs::permissions("secret", fs::perms(0600));
  // What copies were called in TMPDIR: the absolute path, with % and /
  // written %25 and %2F.
  std::string escaped;
  for (const char c : (folder / "shared" / "app.rpm").string()) {
    escaped += c == '/' ? std::string("%2F") : c == '%' ? std::string("%25") : std::string(1, c);
  }
  struct Place {
    const char* label;
    std::string name;
    bool refuses;
  };
  const Place places[] = {{"in TMPDIR", "tmp/." + escaped + ".dravelin-backup", false},
                          {"at the copy's name", "shared/.app.rpm.dravelin-backup", true},
                          {"at the hidden name", "shared/.app.rpm.dravelin-new", true}};
  struct Plant {
    const char* label;
    std::string command;  // with @ for the name
    std::string what;
    bool locked = false;
  };
  const Plant plants[] = {
      {"a file of other bytes", "printf EVIL >@", "a file of another account (uid 65534)"},
      {"a link to a root-only file", "ln -s ../secret @", "a symbolic link"},
      {"a FIFO", "mkfifo @", "a FIFO"},
      {"a folder", "mkdir @", "a folder"},
      {"a file held with flock", "printf x >@", "a file of another account (uid 65534)", true},
  };
  for (const Place& place : places) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(place.label) + ", " + plant.label);
      std::string command = plant.command;
      command.replace(command.find('@'), 1, place.name);
      ASSERT_EQ(ProcessRunner().runCommand("/bin/bash", {"-c", asOther(command)}).exitCode, 0)
          << command;
      FileDescriptor holder;
      if (plant.locked) {
        holder = FileDescriptor(open(place.name.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
      }
      const struct stat planted = statusOf(place.name);
      const std::string plantedBytes = S_ISREG(planted.st_mode) ? read(place.name) : "";
      const std::string before = read("shared/app.rpm");
      fs::remove("calls.log");

      const RunResult result =
          run(signWith("shared/app.rpm"), logged({{"TMPDIR", (folder / "tmp").string()}}));
      if (place.refuses) {
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError,
                  "Error: FileSystemException: Cannot keep a copy of the RPM file: its name is "
                  "taken, path = 'shared/app.rpm'\n" +
                      place.name + " is " + plant.what +
                      ", not a copy of this account's; ask its owner to move it away, then sign "
                      "again\n");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
        EXPECT_TRUE(read("shared/app.rpm") == before);
      } else {
        EXPECT_EQ(result.standardOutput, "RPM signed successfully: shared/app.rpm\n");
        EXPECT_EQ(result.standardError, "");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(verify("shared/app.rpm").exitCode, 0);
      }
      const struct stat after = statusOf(place.name);
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(after.st_mode, planted.st_mode);
      EXPECT_EQ(after.st_uid, kOther);
      if (S_ISREG(planted.st_mode)) {
        EXPECT_EQ(read(place.name), plantedBytes);
      }
      EXPECT_EQ(read("secret"), "root only\n");
      fs::remove_all(place.name);
    }
  }
}

// A signer renames a new file over the package and fails, while the copy's
// name beside the package is replaced or removed, or the folder goes. The
// bytes that go back are those of the copy the tool holds; when they cannot
// go back, the note says so, and that no copy could be kept where the
// folder is gone.
TEST_F(SignRecoveryTest, TheCopysNameCannotChooseWhatGoesBack) {
  write("secret", "root only\n");
  fs::permissions("secret", fs::perms(0600));
  const std::string renaming =
      "p=${@: -1}; printf 'signed by renaming' >\"$p.new\"; mv -f \"$p.new\" \"$p\"; ";
  const std::string failing = "echo 'renamed, then failed' >&2; exit 1";
  const std::string failure = "Error: Exception: renamed, then failed\n\n";
  struct Row {
    const char* label;
    std::string tamper;
    // What has the copy's name afterwards: these bytes, or nothing.
    std::optional<std::string> atCopysName;
    std::string note;
  };
  const Row rows[] = {
      {"a file renamed over the copy",
       "printf 'NOT YOUR BYTES' >pkgs/x; mv -f pkgs/x " + besideCopy + "; ", "NOT YOUR BYTES", ""},
      {"a link to a root-only file at the copy's name",
       "ln -s ../secret pkgs/l; mv -f pkgs/l " + besideCopy + "; ", "root only\n", ""},
      {"hidden files cleaned up", "rm -f pkgs/.[!.]*; ", std::nullopt, ""},
      {"the folder removed", "rm -rf pkgs; ", std::nullopt,
       "The package's original bytes could not be put back (OS Error: No such file or directory, "
       "errno = 2), and no copy of them could be kept beside it (OS Error: No such file or "
       "directory, errno = 2)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (!fs::exists("pkgs")) {
      fs::create_directory("pkgs");
      write(package, signedOnce);
    }
    write(package, signedOnce);
    const RunResult result = run(signWith(package), before(renaming + row.tamper + failing));
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, failure + row.note);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(read("secret"), "root only\n");
    if (row.note.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(package)));
      EXPECT_TRUE(read(package) == signedOnce) << "the package is not the original";
    }
    EXPECT_EQ(bytesAt(besideCopy), row.atCopysName);
    fs::remove(besideCopy);
  }
}

// A signer that appends to every file of the folder, hidden ones too, then
// fails: the copy no longer holds what it recorded, so it is not put back,
// the failure says so, and the next sign refuses to start.
TEST_F(SignRecoveryTest, ACopyChangedBehindTheToolsBackIsNotPutBack) {
  const RunResult result = run(
      signWith(package), before("for f in pkgs/* pkgs/.[!.]*; do printf 'SIG\\n' >>\"$f\"; done; "
                                "echo 'appended, then failed' >&2; exit 1"));
  const std::string size = std::to_string(signedOnce.size());
  const std::string grown = std::to_string(signedOnce.size() + 4);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "Error: Exception: appended, then failed\n\n"
            "The package's original bytes were not put back: the copy kept in " +
                besideCopy + " no longer holds them (it holds " + grown + " bytes, not the " +
                size + " it recorded); the package and the copy are left as they are\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(read(besideCopy) == signedOnce + "SIG\n");
  const std::string left = read(package);
  EXPECT_TRUE(left.ends_with("SIG\n"));

  fs::remove("calls.log");
  const RunResult next = run(signWith(package), logged());
  EXPECT_EQ(next.standardError,
            refusal(package) + "The copy is " + besideCopy + ", but it holds " + grown +
                " bytes, not the " + size +
                " it recorded, so it may not hold the package's original bytes. Neither put it "
                "back nor sign the package until both are checked; they are left as they are\n");
  EXPECT_EQ(next.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
  EXPECT_TRUE(read(package) == left);
}

// Through another name of the package's file the package is the same
// file: a second sign is refused while the first is at work, even after a
// new file was renamed over the package. Through a bind mount of its
// folder the copy's name is the same; through a hard link in another
// folder the file's mark names the first sign's copy, which it holds.
TEST_F(SignRecoveryTest, ThroughABindMountASecondSignIsStillRefused) {
  struct Row {
    const char* label;
    // Why the row cannot run here, if it cannot.
    std::function<std::optional<std::string>()> unavailable;
    // Made before the first sign starts.
    std::function<void()> before;
    // The program and its first arguments that start the second sign.
    std::vector<std::string> runner;
  };
  const Row rows[] = {
      {"a bind mount of its folder",
       [&]() -> std::optional<std::string> {
         if (!asRoot()) return "needs root, to bind-mount a folder";
         // A chroot whose root is no mount point, or a container that
         // refuses it, gives no mount namespace of its own.
         const RunResult probe = ProcessRunner().runCommand(
             "/usr/bin/unshare", {"--mount", "--propagation", "private", "true"});
         if (probe.exitCode != 0) return "no mount namespace of its own: " + probe.standardError;
         return std::nullopt;
       },
       [] {},
       {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/bash", "-c",
        "mount --bind pkgs elsewhere || exit 99; exec \"$@\"", "bash"}},
      {"a hard link in another folder",
       [&]() -> std::optional<std::string> {
         if (setxattr(package.c_str(), "user.probe", "1", 1, 0) != 0) {
           return "no user extended attributes here, so no mark: only names in one folder keep "
                  "signs apart";
         }
         return std::nullopt;
       },
       [&] { fs::create_hard_link(package, "elsewhere/app.rpm"); },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (const std::optional<std::string> why = row.unavailable()) {
      std::cout << "[ SKIPPED  ] " << row.label << ": " << *why << "\n";
      continue;
    }
    fs::remove_all("elsewhere");
    fs::create_directory("elsewhere");
    write(package, signedOnce);
    row.before();
    resetGo();
    StartedTool first(signWith(package), {{"FAKE_BEFORE_SIGN", waitForGo()}});
    ASSERT_GT(waiting(), 0) << "the first run's signer did not start";
    // A new file renamed over the package, unlocked.
    write("pkgs/app.rpm.new", signedOnce);
    fs::rename("pkgs/app.rpm.new", package);

    std::vector<std::string> second = row.runner;
    second.push_back(DRAVELIN_BINARY);
    for (const std::string& word : signWith("elsewhere/app.rpm")) second.push_back(word);
    const std::string program = second.front();
    second.erase(second.begin());
    const RunResult result = ProcessRunner().runCommand(program, second);
    letGo();
    const std::optional<int> status = first.end(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "the first run did not end";
    ASSERT_NE(result.exitCode, 99) << "cannot bind-mount: " << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError,
              "Error: FileSystemException: Another sign of this RPM file is in progress, path = "
              "'elsewhere/app.rpm'\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(verify(package).exitCode, 0);
    EXPECT_EQ(namesIn("pkgs"), std::set<std::string>{"app.rpm"});
  }
}

// A tool killed while it copies a large package leaves no copy: the copy
// has its name only once it is whole. Its hidden name may stay, and the
// next sign removes it.
TEST_F(SignRecoveryTest, AToolKilledWhileItCopiesLeavesNothingBehind) {
  const std::string big = "pkgs/big.rpm";
  {
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 13 % 251 + 1);
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 256; ++i) out << chunk;
  }
  // A name of a copy that is not whole yet.
  auto unfinished = [](const std::string& name) {
    return name.starts_with(".big.rpm.dravelin-") && !name.ends_with(".dravelin-backup");
  };
  // A file of the copy that is not whole yet, named or not, among the
  // tool's open files or in the folder.
  auto copying = [&](pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      const fs::path target = fs::read_symlink(entry.path(), error);
      if (target.string().starts_with((folder / "pkgs").string() + "/") &&
          (target.string().ends_with(" (deleted)") || unfinished(target.filename()))) {
        return true;
      }
    }
    for (const std::string& name : namesIn("pkgs")) {
      if (unfinished(name)) return true;
    }
    return false;
  };
  StartedTool tool(signWith(big), logged());
  const bool caught = eventually([&] { return copying(tool.pid()); });
  ASSERT_EQ(kill(tool.pid(), SIGKILL), 0);
  const std::optional<int> status = tool.end(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  if (!caught || fs::exists("pkgs/.big.rpm.dravelin-backup")) {
    GTEST_SKIP() << "the copy was whole before the tool could be killed";
  }
  std::set<std::string> left = namesIn("pkgs");
  left.erase(".big.rpm.dravelin-new");
  EXPECT_EQ(left, (std::set<std::string>{"app.rpm", "big.rpm"}));
  const RunResult next = run(signWith(big), logged());
  EXPECT_EQ(next.standardOutput, "RPM signed successfully: " + big + "\n");
  EXPECT_EQ(next.exitCode, 0) << next.standardError;
  EXPECT_EQ(namesIn("pkgs"), (std::set<std::string>{"app.rpm", "big.rpm"}));
}

// A signer that renames a new file over the package and fails: the file
// that takes the package's place again gets its extended attributes back.
TEST_F(SignRecoveryTest, ExtendedAttributesComeBackAfterARenameOver) {
  // An ACL that lets another account read, and CAP_NET_BIND_SERVICE as
  // VFS_CAP_REVISION_2 lays it out: both as the kernel takes them.
  const unsigned char acl[] = {2,    0,    0,    0,    1,    0,    6,    0,    0xff, 0xff, 0xff,
                               0xff, 2,    0,    4,    0,    0xfe, 0xff, 0,    0,    4,    0,
                               4,    0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,    4,    0,    0xff,
                               0xff, 0xff, 0xff, 0x20, 0,    0,    0,    0xff, 0xff, 0xff, 0xff};
  const unsigned char capability[] = {0, 0, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::pair<std::string, std::string> wanted[] = {
      {"user.origin", "built here"},
      {"system.posix_acl_access", std::string(std::begin(acl), std::end(acl))},
      {"security.capability", std::string(std::begin(capability), std::end(capability))},
  };
  std::map<std::string, std::string> attributes;
  for (const auto& [name, value] : wanted) {
    if (setxattr(package.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) {
      attributes[name] = *attributeOf(package, name);
    }
  }
  if (!attributes.contains("user.origin")) GTEST_SKIP() << "no user attributes here";
  // A stale mark, left by a sign whose copy is gone: the sign removes it,
  // and it does not come back with the attributes either.
  const std::string stale = (folder / "pkgs" / ".gone.dravelin-backup").string();
  ASSERT_EQ(setxattr(package.c_str(), "user.dravelin.copy", stale.data(), stale.size(), 0), 0);
  const RunResult result =
      run(signWith(package),
          before("p=${@: -1}; printf 'signed by renaming' >\"$p.new\"; mv -f \"$p.new\" \"$p\"; "
                 "echo 'renamed, then failed' >&2; exit 1"));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(read(package) == signedOnce);
  for (const auto& [name, value] : attributes) EXPECT_EQ(attributeOf(package, name), value) << name;
  // The mark named the copy of the file that was replaced: it is none of
  // the attributes that come back.
  EXPECT_FALSE(attributeOf(package, "user.dravelin.copy")) << "the mark came back";
}

// Another account's 0600 file, whole and with a record that names the
// package, at the copy's name or at the hidden name beside root's package in
// a sticky folder that every account may write: it is that account's, not
// the tool's, so it is neither advised back nor removed, and the sign stops
// before anything changes.
TEST_F(SignRecoveryTest, AnotherAccountsFileIsNeverTheTools) {
  if (!asRoot()) GTEST_SKIP() << "needs root, to give a file to another account";
  ASSERT_NO_FATAL_FAILURE(shareAPackage());
  const std::string forged = recordOf(signedOnce, "shared/app.rpm");
  for (const std::string name :
       {"shared/.app.rpm.dravelin-backup", "shared/.app.rpm.dravelin-new"}) {
    SCOPED_TRACE(name);
    write(name, signedOnce);
    ASSERT_EQ(setxattr(name.c_str(), "user.dravelin.backup", forged.data(), forged.size(), 0), 0);
    ASSERT_EQ(chown(name.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    const struct stat planted = statusOf(name);
    fs::remove("calls.log");
    const RunResult result = run(signWith("shared/app.rpm"), logged());
    expectRefused(result,
                  "Error: FileSystemException: Cannot keep a copy of the RPM file: its name is "
                  "taken, path = 'shared/app.rpm'\n" +
                      name +
                      " is a file of another account (uid 65534), not a copy of this account's; "
                      "ask its owner to move it away, then sign again\n");
    EXPECT_EQ(statusOf(name).st_ino, planted.st_ino) << "another account's file was removed";
    EXPECT_TRUE(read(name) == signedOnce);
    fs::remove(name);
  }
}

// Root's sign of its package was killed and left root's copy beside it;
// then the folder and the package passed to another account. That copy is
// not the other account's: it is never advised to that account, it is left
// as it is, and that account's sign stops before anything changes, naming it
// and whom to ask.
TEST_F(SignRecoveryTest, AnotherAccountsLeftCopyIsNotThisAccounts) {
  if (!asRoot()) GTEST_SKIP() << "needs root, to sign as two accounts";
  fs::permissions(folder, fs::perms(0755));
  fs::create_directory("shared");
  fs::copy_file(package, "shared/app.rpm");
  const RunResult killed =
      run(signWith("shared/app.rpm"), {{"FAKE_BEFORE_SIGN", halfWriteAndKillTheTool()}});
  ASSERT_NE(killed.exitCode, 0);
  const std::string rootsCopy = "shared/.app.rpm.dravelin-backup";
  ASSERT_TRUE(read(rootsCopy) == signedOnce);
  const std::string halfWritten = read("shared/app.rpm");
  ASSERT_EQ(chown("shared", kOther, kOther), 0);
  ASSERT_EQ(chown("shared/app.rpm", kOther, kOther), 0);

  const AnotherAccountsTool other;
  if (!other.reason().empty()) GTEST_SKIP() << other.reason();
  const RunResult result = other.run(signWith("shared/app.rpm"));
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "Error: FileSystemException: Cannot keep a copy of the RPM file: its name is taken, "
            "path = 'shared/app.rpm'\n" +
                rootsCopy +
                " is a file of another account (uid 0), not a copy of this account's; ask its "
                "owner to move it away, then sign again\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(read(rootsCopy) == signedOnce);
  EXPECT_TRUE(read("shared/app.rpm") == halfWritten);
  EXPECT_EQ(statusOf(rootsCopy).st_uid, 0u);
}

// A signer that, as rpmsign does, writes a new file and renames it over the
// path it was given, here a link to the package. Failed or cancelled, the
// link is a link again and the package holds its bytes; successful, the
// package holds the signed bytes and the link is a link again.
TEST_F(SignRecoveryTest, ALinkToThePackageStaysALink) {
  fs::create_symlink("app.rpm", "pkgs/link.rpm");
  const std::string signByRenaming =
      "p=${@: -1}; cp -- \"$p\" \"$p.new\" && sdk/bin/rpmsign-external sign \"$3\" \"$4\" "
      "\"$p.new\" && mv -f -- \"$p.new\" \"$p\" || exit 3; ";
  struct Row {
    const char* label;
    std::string then;
    bool cancel;
    bool succeeds;
  };
  const Row rows[] = {
      {"succeeded", "exit 0", false, true},
      {"failed after signing", "echo 'failed after signing' >&2; exit 1", false, false},
      {"cancelled after signing", waitForGo(), true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    write(package, signedOnce);
    const ino_t inode = statusOf(package).st_ino;
    resetGo();
    StartedTool tool(signWith("pkgs/link.rpm"), before(signByRenaming + row.then));
    ASSERT_NO_FATAL_FAILURE(endRun(tool, row.cancel, row.succeeds ? 0 : 1));
    EXPECT_TRUE(fs::is_symlink("pkgs/link.rpm"));
    EXPECT_EQ(fs::read_symlink("pkgs/link.rpm"), "app.rpm");
    if (row.succeeds) {
      EXPECT_EQ(read("out"), "RPM signed successfully: pkgs/link.rpm\n");
      // The signer's file, not the one the delete run left unsigned.
      EXPECT_NE(statusOf(package).st_ino, inode);
      EXPECT_EQ(verify(package).exitCode, 0);
    } else {
      EXPECT_TRUE(read(package) == signedOnce);
    }
    EXPECT_EQ(namesIn("pkgs"), (std::set<std::string>{"app.rpm", "link.rpm"}));
  }
}

// Before the first SDK program starts, the copy is whole and carries its
// record.
TEST_F(SignRecoveryTest, TheCopyIsWholeWithItsRecordBeforeTheSdkRuns) {
  StartedTool tool(signWith(package), logged({{"FAKE_BEFORE_DELETE", waitForGo()}}));
  ASSERT_GT(waiting(), 0);
  EXPECT_TRUE(read(besideCopy) == signedOnce);
  EXPECT_EQ(attributeOf(besideCopy, "user.dravelin.backup"), recordOf(signedOnce, package));
  const struct stat status = statusOf(besideCopy);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_nlink, 1u);
  letGo();
  const std::optional<int> ended = tool.end(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  EXPECT_FALSE(fs::exists(besideCopy));
}

// A copy left by a killed sign is offered back only to the package its
// record names: not to a file whose name equals a cut long name, not to
// another file under a copy's name that was renamed; and to a new file
// under the package's name only with a word that the file was replaced.
TEST_F(SignRecoveryTest, ALeftCopyIsOfferedOnlyToThePackageItsRecordNames) {
  Sha256 hash;
  const std::string longName(240, 'L');
  hash.update(longName);
  const std::string digits = hash.finish().substr(0, 16);
  struct Row {
    const char* label;
    // The package whose sign is killed, and what is done afterwards.
    std::string killed;
    std::function<void()> then;
    // The package signed next, and its refusal's note (none: it signs).
    std::string next;
    std::optional<std::string> note;
  };
  const std::string cutCopy =
      "pkgs/." + longName.substr(0, 184) + "-" + digits + ".dravelin-backup";
  const Row rows[] = {
      {"a name of 200 bytes as a cut name was once", "pkgs/" + longName, [] {},
       "pkgs/" + longName.substr(0, 183) + "-" + digits, std::nullopt},
      {"a name of 201 bytes as a cut name is", "pkgs/" + longName, [] {},
       "pkgs/" + longName.substr(0, 184) + "-" + digits, std::nullopt},
      {"another file's copy under this one's copy name", "pkgs/a.rpm",
       [] { fs::rename("pkgs/.a.rpm.dravelin-backup", "pkgs/.b.rpm.dravelin-backup"); },
       "pkgs/b.rpm",
       "pkgs/.b.rpm.dravelin-backup is this tool's copy of another file, a.rpm, not of this "
       "one; move it away, then sign again"},
      {"the package renamed, a new file in its place", "pkgs/a.rpm",
       [&] {
         fs::rename("pkgs/a.rpm", "pkgs/renamed.rpm");
         write("pkgs/a.rpm", "another package\n");
         fs::permissions("pkgs/a.rpm", fs::perms(0644));
       },
       "pkgs/a.rpm",
       putBackCommands("pkgs/.a.rpm.dravelin-backup", "pkgs/a.rpm", AtPath::File, mode)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (const std::string& name : namesIn("pkgs")) fs::remove(fs::path("pkgs") / name);
    write(row.killed, signedOnce);
    write(row.next, signedOnce);
    fs::permissions(row.killed, fs::perms(0644));
    fs::permissions(row.next, fs::perms(0644));
    const RunResult killed = run(signWith(row.killed), before(halfWriteAndKillTheTool()));
    ASSERT_NE(killed.exitCode, 0);
    row.then();
    const std::set<std::string> left = namesIn("pkgs");
    const std::string nextBytes = read(row.next);
    fs::remove("calls.log");
    const RunResult next = run(signWith(row.next), logged());
    if (!row.note) {
      EXPECT_EQ(next.standardOutput, "RPM signed successfully: " + row.next + "\n");
      EXPECT_EQ(next.standardError, "");
      EXPECT_EQ(next.exitCode, 0);
      EXPECT_TRUE(read(cutCopy) == signedOnce) << "the long name's copy changed";
    } else if (row.note->starts_with("test ")) {
      expectRefused(next, refusal(row.next) +
                              "The copy is pkgs/.a.rpm.dravelin-backup. Put it "
                              "back with: " +
                              *row.note +
                              "; or, if the package is sound, drop it with: rm -- "
                              "pkgs/.a.rpm.dravelin-backup\nThe file at pkgs/a.rpm was replaced "
                              "after the copy was made: check which bytes it should hold\n");
    } else {
      expectRefused(next,
                    "Error: FileSystemException: Cannot keep a copy of the RPM file: its "
                    "name is taken, path = '" +
                        row.next + "'\n" + *row.note + "\n");
    }
    if (row.note) {
      EXPECT_EQ(namesIn("pkgs"), left) << "the refused sign changed the folder";
      EXPECT_TRUE(read(row.next) == nextBytes);
    }
  }
}

// A run killed before anything changed the package leaves a copy that
// holds the package's very bytes: the next sign says to drop it, and once it
// is dropped, signs.
TEST_F(SignRecoveryTest, ALeftCopyOfAnUnchangedPackageIsToBeDropped) {
  const RunResult killed =
      run(signWith(package), {{"FAKE_BEFORE_DELETE", "kill -KILL $PPID; exit 1"}});
  ASSERT_NE(killed.exitCode, 0);
  ASSERT_TRUE(read(besideCopy) == signedOnce);
  const RunResult next = run(signWith(package), logged());
  expectRefused(next, refusal(package) + "The copy is " + besideCopy +
                          " and holds the same bytes as the package: the earlier sign changed "
                          "nothing. Drop it with: rm -- " +
                          besideCopy + "\n");
  EXPECT_TRUE(read(package) == signedOnce);

  ASSERT_EQ(ProcessRunner().runCommand("/bin/bash", {"-c", "rm -- " + besideCopy}).exitCode, 0);
  const RunResult again = run(signWith(package), logged());
  EXPECT_EQ(again.standardOutput, "RPM signed successfully: " + package + "\n");
  EXPECT_EQ(again.exitCode, 0);
}

// A sign of "ubuild/x.rpm", a link to a package of mode 0600. While the SDK
// runs, a file of other bytes takes the link's place. The SDK was given the
// file the link named, and the tool never looks at the link again: the
// package is signed, and the file at the link's name is left as it is.
TEST_F(SignRecoveryTest, ALinkSwappedDuringTheSignTakesNothingOver) {
  fs::permissions(package, fs::perms(0600));
  const FullState original = fullStateOf(package);
  fs::create_directory("ubuild");
  fs::create_symlink("../pkgs/app.rpm", "ubuild/x.rpm");
  const RunResult result =
      run(signWith("ubuild/x.rpm"),
          before("printf MINE >ubuild/x.new && chmod 666 ubuild/x.new && mv -f ubuild/x.new "
                 "ubuild/x.rpm || exit 99"));
  EXPECT_EQ(result.standardOutput, "RPM signed successfully: ubuild/x.rpm\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(calls(),
            "<rpmsign-external><delete><ubuild/../pkgs/app.rpm>\n"
            "<rpmsign-external><sign><--key=demo/demo-key.pem><--cert=demo/demo-cert.pem>"
            "<ubuild/../pkgs/app.rpm>\n");
  EXPECT_EQ(verify(package).exitCode, 0);
  const struct stat signedPackage = statusOf(package);
  EXPECT_EQ(signedPackage.st_ino, original.status.st_ino);
  EXPECT_EQ(signedPackage.st_mode & 07777, 0600u);
  const struct stat theirs = statusOf("ubuild/x.rpm");
  EXPECT_TRUE(S_ISREG(theirs.st_mode));
  EXPECT_EQ(theirs.st_mode & 07777, 0666u);
  EXPECT_EQ(read("ubuild/x.rpm"), "MINE");
  EXPECT_EQ(namesIn("pkgs"), std::set<std::string>{"app.rpm"});
  EXPECT_EQ(namesIn("ubuild"), std::set<std::string>{"x.rpm"});
}

// A signer that ends with 0 but leaves no file, or a folder, at the path
// has not signed: the sign fails, and the original bytes go back, or are
// named where they are kept.
TEST_F(SignRecoveryTest, ASignerThatLeavesNoFileHasNotSigned) {
  const std::string noFile =
      "Error: FileSystemException: The SDK left no regular file at the RPM path, path = "
      "'pkgs/app.rpm'";
  struct Row {
    const char* label;
    std::string signer;
    std::string err;
  };
  const Row rows[] = {
      {"the package removed", "rm -f -- \"${@: -1}\"; exit 0",
       noFile + " (OS Error: No such file or directory, errno = 2)\n"},
      {"a folder left", "rm -f -- \"${@: -1}\" && mkdir -- \"${@: -1}\"; exit 0",
       noFile + "\n" + keptNote(besideCopy, package, mode) + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(package);
    write(package, signedOnce);
    const RunResult result = run(signWith(package), before(row.signer));
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, row.err);
    EXPECT_EQ(result.exitCode, 1);
    if (fs::is_directory(package)) {
      EXPECT_TRUE(read(besideCopy) == signedOnce);
      fs::remove(besideCopy);
    } else {
      EXPECT_TRUE(read(package) == signedOnce) << "the original bytes are not back";
      EXPECT_EQ(namesIn("pkgs"), std::set<std::string>{"app.rpm"});
    }
  }
}

// A killed sign of pkgs/app.rpm left it half-written. A sign of it through
// any other name (a hard link beside it or in another folder) finds that
// copy and refuses with advice
// that, run, gives the original bytes back. Another file of the same name
// elsewhere has nothing to do with it.
TEST_F(SignRecoveryTest, ALeftCopyIsFoundThroughAnyNameOfThePackage) {
  fs::create_directory("other");
  fs::create_hard_link(package, "pkgs/hard.rpm");
  fs::create_hard_link(package, "other/app.rpm");
  fs::create_directory("third");
  fs::copy_file(package, "third/app.rpm");
  const RunResult killed = run(signWith(package), before(halfWriteAndKillTheTool()));
  ASSERT_NE(killed.exitCode, 0);
  const std::string halfWritten = read(package);
  ASSERT_NE(halfWritten, signedOnce) << "the signer did not write";
  const std::string absoluteCopy = (folder / besideCopy).string();
  struct Row {
    const char* label;
    std::string path;
    std::map<std::string, std::string> environment;
    std::string copy;
  };
  const Row rows[] = {
      {"a hard link beside it", "pkgs/hard.rpm", {}, absoluteCopy},
      {"a hard link in another folder", "other/app.rpm", {}, absoluteCopy},
      {"the name that was signed", package, {}, besideCopy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove("calls.log");
    const RunResult next = run(signWith(row.path), logged(row.environment));
    expectRefused(next, refusal(row.path) + putBackAdvice(row.copy, row.path, mode));
    EXPECT_TRUE(read(package) == halfWritten);
  }
  const RunResult third = run(signWith("third/app.rpm"), logged());
  EXPECT_EQ(third.standardOutput, "RPM signed successfully: third/app.rpm\n");
  EXPECT_EQ(third.exitCode, 0) << third.standardError;

  // The advice, as a user pastes it.
  const std::string advice = "cp -- " + absoluteCopy + " other/app.rpm && rm -- " + absoluteCopy;
  ASSERT_EQ(ProcessRunner().runCommand("/bin/bash", {"-c", advice}).exitCode, 0);
  for (const char* name : {"pkgs/app.rpm", "pkgs/hard.rpm", "other/app.rpm"}) {
    EXPECT_TRUE(read(name) == signedOnce) << name;
  }
  const RunResult again = run(signWith("other/app.rpm"), logged());
  EXPECT_EQ(again.standardOutput, "RPM signed successfully: other/app.rpm\n");
  EXPECT_EQ(again.exitCode, 0) << again.standardError;
  EXPECT_EQ(namesIn("pkgs"), (std::set<std::string>{"app.rpm", "hard.rpm"}));
  EXPECT_EQ(namesIn("other"), std::set<std::string>{"app.rpm"});
  EXPECT_FALSE(attributeOf(package, "user.dravelin.copy")) << "the mark stayed";
}

// The advice for a package named "=victim" (zsh would run the program
// victim for an unquoted =victim), pasted into bash, an interactive bash,
// zsh and dash whatever the path holds by then, leaves a regular file with
// the original bytes and mode there, or fails and changes nothing. So do
// the commands for a path where nothing is (a folder moved away).
TEST_F(SignRecoveryTest, TheAdviceIsSafeInEveryShell) {
  const std::string name = "=victim";
  fs::copy_file(package, name);
  fs::permissions(name, fs::perms(0640));
  fs::create_directory("bin");
  write("bin/victim", "#!/bin/sh\necho victim\n");
  fs::permissions("bin/victim", fs::perms(0755));
  write("other", "another file\n");
  const RunResult killed = run(signWith(name), before(halfWriteAndKillTheTool()));
  ASSERT_NE(killed.exitCode, 0);
  const std::string halfWritten = read(name);
  const std::string copy = ".=victim.dravelin-backup";
  const std::string copyBytes = read(copy);
  ASSERT_TRUE(copyBytes == signedOnce);
  const RunResult next = run(signWith(name), logged());
  const std::string intoTheFile = putBackCommands(copy, "'" + name + "'", AtPath::File, "0640");
  EXPECT_EQ(next.standardError,
            refusal(name) + "The copy is " + copy + ". Put it back with: " + intoTheFile +
                "; or, if the package is sound, drop it with: rm -- " + copy + "\n");
  const std::string intoNothing = putBackCommands(copy, "'" + name + "'", AtPath::Nothing, "0640");

  struct Held {
    const char* label;
    std::function<void()> make;
  };
  const Held helds[] = {
      {"the half-written file", [&] { write(name, halfWritten); }},
      {"the half-written file of another mode",
       [&] {
         write(name, halfWritten);
         fs::permissions(name, fs::perms(0600));
       }},
      {"nothing", [] {}},
      {"a folder", [&] { fs::create_directory(name); }},
      {"a link to another file", [&] { fs::create_symlink("other", name); }},
      {"a link to nothing", [&] { fs::create_symlink("nowhere", name); }},
  };
  struct Advice {
    const char* label;
    std::string commands;
    // What it is written for, where it must succeed.
    std::set<std::string> succeedsOn;
  };
  const Advice advices[] = {
      {"into the file",
       intoTheFile,
       {"the half-written file", "the half-written file of another mode"}},
      {"into nothing", intoNothing, {"nothing"}},
  };
  const std::string path = "PATH=" + (folder / "bin").string() + ":/usr/bin:/bin";
  const std::vector<std::vector<std::string>> shells = {
      {"/bin/bash", "-c"}, {"/bin/bash", "-i", "-c"}, {"/usr/bin/zsh", "-c"}, {"/bin/dash", "-c"}};
  for (const auto& shell : shells) {
    if (access(shell[0].c_str(), X_OK) != 0) {
      ADD_FAILURE() << shell[0] << " is missing (tools/setup --test installs it)";
      continue;
    }
    for (const Advice& advice : advices) {
      for (const Held& holding : helds) {
        SCOPED_TRACE(shell[0] + " " + shell[1] + ", " + advice.label + ", over " + holding.label);
        fs::remove_all(name);
        holding.make();
        write(copy, copyBytes);
        fs::permissions(copy, fs::perms(0600));
        // What the path holds, if anything.
        auto held = [&] {
          struct stat status {};
          (void)lstat(name.c_str(), &status);
          return status;
        };
        const struct stat before = held();
        const std::string heldBytes = fs::is_regular_file(name) ? read(name) : "";
        std::vector<std::string> arguments{path};
        arguments.insert(arguments.end(), shell.begin(), shell.end());
        arguments.push_back(advice.commands);
        const RunResult pasted = ProcessRunner().runCommand("/usr/bin/env", arguments);
        if (advice.succeedsOn.contains(holding.label)) {
          EXPECT_EQ(pasted.exitCode, 0) << pasted.standardError;
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
          EXPECT_TRUE(read(name) == signedOnce) << "the package did not get its bytes back";
          EXPECT_EQ(statusOf(name).st_mode & 07777, 0640u);
          EXPECT_FALSE(fs::exists(copy));
        } else {
          EXPECT_NE(pasted.exitCode, 0);
          EXPECT_TRUE(read(copy) == copyBytes) << "the copy changed";
          const struct stat after = held();
          EXPECT_EQ(after.st_ino, before.st_ino) << "what the path holds changed";
          EXPECT_EQ(after.st_mode, before.st_mode);
          if (fs::is_regular_file(fs::symlink_status(name))) {
            EXPECT_EQ(read(name), heldBytes);
          }
          if (fs::is_directory(fs::symlink_status(name))) {
            EXPECT_TRUE(namesIn(name).empty());
          }
        }
        EXPECT_EQ(read("other"), "another file\n");
        EXPECT_EQ(read("bin/victim"), "#!/bin/sh\necho victim\n");
      }
    }
  }
}

// A success is a signed file on disk: a failed fsync of what the signer
// wrote fails the sign, and the original bytes go back. A copy that cannot
// be removed afterwards (the signer made the folder take no change) is
// named with the command that removes it, and the next sign tells it from an
// interrupted sign's: its advice never puts old bytes over the signed ones.
TEST_F(SignRecoveryTest, ASuccessIsOnDiskAndClean) {
  if (const std::optional<std::string> why = straceUnavailable()) GTEST_SKIP() << *why;
  // The fsyncs of a sign: the copy's, its folder's and the marked package's
  // come before the SDK programs start; the signed file's is the first after.
  ASSERT_EQ(signUnderStrace({"-e", "trace=fsync,vfork,clone,clone3,fork"}, package).exitCode, 0);
  const std::string trace = read("trace.log");
  const size_t lastStart =
      std::max({trace.rfind("vfork("), trace.rfind("clone("), trace.rfind("clone3(")},
               [](size_t a, size_t b) {
                 return a == std::string::npos || (b != std::string::npos && b > a);
               });
  ASSERT_NE(lastStart, std::string::npos) << trace;
  int syncsBefore = 0;
  for (size_t at = trace.find("fsync("); at < lastStart; at = trace.find("fsync(", at + 1)) {
    ++syncsBefore;
  }
  write(package, signedOnce);
  const RunResult failed = signUnderStrace(
      {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=" + std::to_string(syncsBefore + 1)},
      package);
  EXPECT_EQ(failed.standardOutput, "");
  EXPECT_EQ(failed.standardError,
            "Error: FileSystemException: Cannot sync the signed RPM file, path = 'pkgs/app.rpm' "
            "(OS Error: Input/output error, errno = 5)\n");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(read(package) == signedOnce) << "the original bytes are not back";
  EXPECT_EQ(namesIn("pkgs"), std::set<std::string>{"app.rpm"});

  // The signer leaves the folder taking no change: no removal.
  const std::string closing = asRoot() ? "chattr +i pkgs" : "chmod 555 pkgs";
  const RunResult signedRun = run(signWith(package), before(closing));
  const std::string error =
      asRoot() ? "Operation not permitted, errno = 1" : "Permission denied, errno = 13";
  EXPECT_EQ(signedRun.standardOutput, "RPM signed successfully: pkgs/app.rpm\n");
  EXPECT_EQ(signedRun.standardError, "The copy of the package's original bytes, " + besideCopy +
                                         ", could not be removed (OS Error: " + error +
                                         "); the package is signed. Remove the copy with: rm -- " +
                                         besideCopy + "\n");
  EXPECT_EQ(signedRun.exitCode, 0);
  ProcessRunner().runCommand("/bin/sh", {"-c", asRoot() ? "chattr -i pkgs" : "chmod 755 pkgs"});
  EXPECT_EQ(verify(package).exitCode, 0);
  const std::string signedBytes = read(package);

  fs::remove("calls.log");
  const RunResult next = run(signWith(package), logged());
  EXPECT_EQ(next.standardError,
            "Error: FileSystemException: An earlier sign of this RPM file succeeded but left its "
            "copy of the original bytes, path = 'pkgs/app.rpm'\nThe copy is " +
                besideCopy + "; the package was signed. Drop the copy with: rm -- " + besideCopy +
                "\n");
  EXPECT_EQ(next.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
  ASSERT_EQ(ProcessRunner().runCommand("/bin/bash", {"-c", "rm -- " + besideCopy}).exitCode, 0);
  EXPECT_TRUE(read(package) == signedBytes);
  EXPECT_EQ(run(signWith(package), logged()).exitCode, 0);
}

// A link to a package in a folder that takes no file: the sign is refused
// before anything runs, and neither the link nor the package changes, where
// a renaming signer used to replace the link and leave the package unsigned.
TEST_F(SignRecoveryTest, ALinkIntoAFolderThatTakesNoCopyIsRefused) {
  fs::create_directory("links");
  fs::create_symlink("../pkgs/app.rpm", "links/link.rpm");
  const FullState original = fullStateOf(package);
  RunResult result;
  {
    const FolderThatTakesNoFile closed("pkgs");
    if (!closed.reason().empty()) GTEST_SKIP() << closed.reason();
    result = run(signWith("links/link.rpm"),
                 before("p=${@: -1}; cp -- \"$p\" x.new && mv -f x.new \"$p\"; exit 0"));
  }
  const std::string error =
      asRoot() ? "Operation not permitted, errno = 1" : "Permission denied, errno = 13";
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "Error: FileSystemException: Cannot keep a copy of the RPM file, path = "
            "'links/link.rpm' (OS Error: " +
                error + ")\n" + copyOnlyBesideNote("links/../pkgs/.app.rpm.dravelin-backup"));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
  EXPECT_EQ(fs::read_symlink("links/link.rpm"), "../pkgs/app.rpm");
  expectAsBefore(original, package, true, "the package");
}

// Another account that may only read the package holds a lock on it (flock,
// and a read lock of its own): the owner's sign goes on. Only an account
// that may write the package can hold a sign's lock.
TEST_F(SignRecoveryTest, AReadersLockDoesNotBlockTheOwnersSign) {
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(package, fs::perms(0644));
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    close(ready[0]);
    close(done[1]);
    if (getuid() == 0 && (setgid(kOther) != 0 || setuid(kOther) != 0)) _exit(1);
    const int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) _exit(2);
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) _exit(3);
    // Holds both until the test is done.
    (void)!::read(done[0], &byte, 1);
    _exit(0);
  }
  ASSERT_GT(reader, 0);
  close(ready[1]);
  close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the reader took no lock";
  const RunResult result = run(signWith(package), logged());
  close(done[1]);
  close(ready[0]);
  waitpid(reader, nullptr, 0);
  EXPECT_EQ(result.standardOutput, "RPM signed successfully: pkgs/app.rpm\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(verify(package).exitCode, 0);
}

// A signal during a failed sign's restore: the tool still ends by it, and
// the last thing on standard error names the copy that holds the original
// bytes, and how to put them back.
TEST_F(SignRecoveryTest, ASignalDuringARestoreKeepsTheNote) {
  if (const std::optional<std::string> why = straceUnavailable()) GTEST_SKIP() << *why;
  // The restore's rename (renameat, where the system has it; the first
  // renameat2 named the copy).
  const RunResult result = signUnderStrace(
      {"-e", "trace=?renameat,renameat2", "-e", "inject=?renameat:signal=TERM:when=1", "-e",
       "inject=renameat2:signal=TERM:when=2"},
      package, {{"FAKE_BEFORE_SIGN", "rm -f -- \"${@: -1}\" && mkdir -- \"${@: -1}\"; exit 1"}});
  EXPECT_EQ(result.exitCode, 128 + SIGTERM) << read("trace.log");
  EXPECT_EQ(result.standardOutput, "");
  const std::string note = keptNote(besideCopy, package, mode) + "\n";
  const std::string err(result.standardError);
  EXPECT_TRUE(err.ends_with(note)) << err;
  EXPECT_TRUE(read(besideCopy) == signedOnce);
}

// A copy written again after a signer took its name away is 0600 and locked
// whatever the umask, so that the next sign knows it for the tool's and
// refuses to sign over what may be a half-written package.
TEST_F(SignRecoveryTest, ACopyWrittenAgainIsTheToolsWhateverTheUmask) {
  // The package's file stays alive through a link of its own, so that the
  // new file below cannot take its inode number.
  fs::create_hard_link(package, "kept.rpm");
  const RunResult result = ProcessRunner().runCommand(
      "/bin/bash",
      {"-c", "umask 0277 && exec \"$@\"", "bash", "/usr/bin/env",
       "FAKE_BEFORE_SIGN=rm -f -- " + besideCopy + " \"${@: -1}\" && mkdir -- \"${@: -1}\"; exit 1",
       DRAVELIN_BINARY, "sign", "--psdkPath", "fake", "--rpmPath", package, "--keyPath", key,
       "--certPath", cert});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(
      std::string(result.standardError).ends_with(keptNote(besideCopy, package, mode) + "\n"))
      << result.standardError;
  const struct stat kept = statusOf(besideCopy);
  EXPECT_EQ(kept.st_mode & 07777, 0600u);
  EXPECT_EQ(kept.st_nlink, 1u);
  EXPECT_EQ(kept.st_uid, geteuid());
  EXPECT_TRUE(read(besideCopy) == signedOnce);

  // The folder gone, a half-written package in its place.
  fs::remove(package);
  write(package, "half-written");
  fs::remove("calls.log");
  const RunResult next = run(signWith(package), logged());
  expectRefused(next, refusal(package) + putBackAdvice(besideCopy, package, mode) + "The file at " +
                          package +
                          " was replaced after the copy was made: check which bytes it should "
                          "hold\n");
}

// A path through a process's descriptor names an open file, not a place
// where a copy can be found again: it is refused before anything runs.
TEST_F(SignRecoveryTest, ADescriptorsPathIsNotStable) {
  for (const std::string path : {"/dev/stdin", "/proc/self/fd/0"}) {
    SCOPED_TRACE(path);
    fs::remove("calls.log");
    const RunResult result = ProcessRunner().runCommand(
        "/bin/bash",
        {"-c", "exec \"$@\" <" + package, "bash", "/usr/bin/env",
         "STANDIN_PSDK_LOG=" + (folder / "calls.log").string(), DRAVELIN_BINARY, "sign",
         "--psdkPath", "fake", "--rpmPath", path, "--keyPath", key, "--certPath", cert});
    expectRefused(result,
                  "Error: FileSystemException: Not a stable path: it names a process's "
                  "descriptor, path = '" +
                      path + "'\n");
  }
  EXPECT_TRUE(read(package) == signedOnce);
  EXPECT_EQ(namesIn("pkgs"), std::set<std::string>{"app.rpm"});
}

}  // namespace
}  // namespace dravelin
