// SPDX-License-Identifier: Apache-2.0
// End-to-end: the copy that sign keeps of the package, against what happens
// outside the tool's view: files that another account plants where the copy
// goes, signers that replace, remove or append to the copy, copies that a
// killed run leaves in a folder the next run must find, however the package
// is named, and packages with holes, extended attributes or a link in front.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/process_runner.h"
#include "lib/sha256.h"
#include "tests/e2e_support.h"
#include "tests/file_test_support.h"
#include "tests/sign_safety_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

constexpr uid_t kOther = 65534;

std::string sha256Of(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

// The record a whole copy of `bytes` carries.
std::string recordOf(const std::string& bytes) {
  return "1 " + std::to_string(bytes.size()) + " " + sha256Of(bytes);
}

std::string refusal(const std::string& path) {
  return "Error: FileSystemException: An earlier sign of this RPM file was interrupted and left a "
         "copy of its original bytes, path = '" +
         path + "'\n";
}

std::string putBackAdvice(const std::string& copy, const std::string& path) {
  return "The copy is " + copy + ". Put it back with: cp -- " + copy + " " + path + " && rm -- " +
         copy + "; or, if the package is sound, drop it with: rm -- " + copy + "\n";
}

// A package of its own in "pkgs", signed once, with an old time.
class SignCopyTest : public SignSafetyTest {
 protected:
  SignCopyTest() {
    fs::create_directory("pkgs");
    fs::copy_file(rpm, package);
    prepare(package);
    signedOnce = read(package);
  }

  // The name that a copy of `name` in `folder` gets in the state folder.
  std::string inStateFolder(const fs::path& packageFolder, const std::string& name) const {
    const RunResult id =
        ProcessRunner().runCommand("/usr/bin/stat", {"-f", "-c", "%i", packageFolder.string()});
    std::string text(id.standardOutput);
    if (!text.empty()) text.pop_back();
    return (stateFolder / (text + "-" + std::to_string(statusOf(packageFolder).st_ino) + "-" +
                           name + ".dravelin-backup"))
        .string();
  }

  // "shared/app.rpm", a copy of the package in a folder of another account,
  // which owns both; the test's folder open to that account.
  void shareAPackage() const {
    fs::permissions(folder, fs::perms(0755));
    fs::create_directory("shared");
    ASSERT_EQ(chown("shared", kOther, kOther), 0);
    fs::copy_file(package, "shared/app.rpm");
    ASSERT_EQ(chown("shared/app.rpm", kOther, kOther), 0);
  }

  // The shell words that run `command` as another account, as root can.
  static std::string asOther(const std::string& command) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '" + command + "'";
  }
  static bool asRoot() { return getuid() == 0; }

  // The tool started by bash with the package open as its descriptor 3 and
  // named as /proc/<its pid>/fd/3. The pid goes to `pid`.
  RunResult signThroughDescriptor(const std::map<std::string, std::string>& environment,
                                  std::string& pid) const {
    std::vector<std::string> arguments{
        "-c", R"(exec 3<>"$1"; echo $$ >pid; shift; exec "$@" --rpmPath "/proc/$$/fd/3")", "bash",
        package, "/usr/bin/env"};
    for (const auto& [name, value] : logged(environment)) arguments.push_back(name + "=" + value);
    arguments.insert(arguments.end(), {DRAVELIN_BINARY, "sign", "--psdkPath", "fake", "--keyPath",
                                       key, "--certPath", cert});
    const RunResult result = ProcessRunner().runCommand("/bin/bash", arguments);
    pid = read("pid");
    if (!pid.empty()) pid.pop_back();
    return result;
  }

  const std::string package = "pkgs/app.rpm";
  const std::string besideCopy = "pkgs/.app.rpm.dravelin-backup";
  std::string signedOnce;
};

// Another account plants something where a copy of root's package would
// be: in TMPDIR under the name that copies had there, or beside the package
// in a folder that account may write. Nothing of it stops the sign or is
// advised back, and nothing is printed besides the success.
TEST_F(SignCopyTest, WhatAnotherAccountPlantsNeitherBlocksNorIsAdvisedBack) {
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
  const std::string inTemporaryFolder = "tmp/." + escaped + ".dravelin-backup";
  struct Place {
    const char* label;
    std::string name;
  };
  const Place places[] = {{"in TMPDIR", inTemporaryFolder},
                          {"beside the package", "shared/.app.rpm.dravelin-backup"}};
  struct Plant {
    const char* label;
    std::string command;  // with @ for the name
    bool locked = false;
  };
  const Plant plants[] = {
      {"a file of other bytes", "printf EVIL >@"},
      {"a link to a root-only file", "ln -s ../secret @"},
      {"a FIFO", "mkfifo @"},
      {"a folder", "mkdir @"},
      {"a file held with flock", "printf x >@", true},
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

      const RunResult result =
          run(signWith("shared/app.rpm"), {{"TMPDIR", (folder / "tmp").string()}});
      EXPECT_EQ(result.standardOutput, "RPM signed successfully: shared/app.rpm\n");
      EXPECT_EQ(result.standardError, "");
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(verify("shared/app.rpm").exitCode, 0);
      const struct stat after = statusOf(place.name);
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(after.st_mode, planted.st_mode);
      EXPECT_EQ(after.st_uid, kOther);
      if (S_ISREG(planted.st_mode)) {
        EXPECT_EQ(read(place.name), plantedBytes);
      }
      EXPECT_EQ(read("secret"), "root only\n");
      EXPECT_TRUE(copiesInStateFolder().empty());
      fs::remove_all(place.name);
    }
  }
}

// A signer renames a new file over the package and fails, while the copy's
// name beside the package is replaced or removed, or the folder goes. The
// bytes that go back are those of the copy the tool holds; when they cannot
// go back, the copy named in the note is there, whole.
TEST_F(SignCopyTest, TheCopysNameCannotChooseWhatGoesBack) {
  write("secret", "root only\n");
  fs::permissions("secret", fs::perms(0600));
  const std::string renaming =
      "p=${@: -1}; printf 'signed by renaming' >\"$p.new\"; mv -f \"$p.new\" \"$p\"; ";
  const std::string failing = "echo 'renamed, then failed' >&2; exit 1";
  const std::string failure = "Error: Exception: renamed, then failed\n\n";
  const std::string stateCopy = inStateFolder("pkgs", "app.rpm");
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
       "errno = 2) and are kept in " +
           stateCopy + "\n"},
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
      EXPECT_TRUE(copiesInStateFolder().empty());
    } else {
      EXPECT_TRUE(read(stateCopy) == signedOnce) << "the named copy is not the original";
      EXPECT_EQ(attributeOf(stateCopy, "user.dravelin.backup"), recordOf(signedOnce));
      fs::remove(stateCopy);
    }
    EXPECT_EQ(bytesAt(besideCopy), row.atCopysName);
    fs::remove(besideCopy);
  }
}

// A signer that appends to every file of the folder, hidden ones too, then
// fails: the copy no longer holds what it recorded, so it is not put back,
// the failure says so, and the next sign refuses to start.
TEST_F(SignCopyTest, ACopyChangedBehindTheToolsBackIsNotPutBack) {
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

// A copy in the state folder is found by the next sign whatever TMPDIR it
// has, and the next sign refuses the half-written package.
TEST_F(SignCopyTest, ACopyInTheStateFolderIsFoundWhateverTheTemporaryFolder) {
  fs::create_directory("tmp1");
  fs::create_directory("tmp2");
  const std::string stateCopy = inStateFolder("pkgs", "app.rpm");
  std::optional<FolderThatTakesNoFile> closed;
  closed.emplace("pkgs");
  if (!closed->reason().empty()) GTEST_SKIP() << closed->reason();
  const RunResult killed = run(
      signWith(package),
      {{"TMPDIR", (folder / "tmp1").string()}, {"FAKE_BEFORE_SIGN", halfWriteAndKillTheTool()}});
  ASSERT_NE(killed.exitCode, 0);
  ASSERT_NE(read(package), signedOnce) << "the signer did not write";

  fs::remove("calls.log");
  const RunResult next = run(signWith(package), logged({{"TMPDIR", (folder / "tmp2").string()}}));
  EXPECT_EQ(next.standardOutput, "");
  EXPECT_EQ(next.standardError, refusal(package) + putBackAdvice(stateCopy, package));
  EXPECT_EQ(next.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
  EXPECT_TRUE(read(stateCopy) == signedOnce);
  closed.reset();
  EXPECT_TRUE(namesIn("tmp1").empty());
  EXPECT_TRUE(namesIn("tmp2").empty());
}

// A package named by a descriptor (/proc/<pid>/fd/N) is kept under the name
// of its file, so that a sign after a killed one finds the copy, though the
// path it is given names another process.
TEST_F(SignCopyTest, ACopyOfAPackageNamedByADescriptorIsFoundAfterAKill) {
  std::string firstPid;
  const RunResult killed =
      signThroughDescriptor({{"FAKE_BEFORE_SIGN", halfWriteAndKillTheTool()}}, firstPid);
  ASSERT_NE(killed.exitCode, 0);
  ASSERT_NE(read(package), signedOnce) << "the signer did not write";
  const std::string copy = (folder / besideCopy).string();

  fs::remove("calls.log");
  std::string pid;
  const RunResult next = signThroughDescriptor({}, pid);
  ASSERT_NE(pid, firstPid);
  const std::string path = "/proc/" + pid + "/fd/3";
  EXPECT_EQ(next.standardOutput, "");
  EXPECT_EQ(next.standardError, refusal(path) + putBackAdvice(copy, path));
  EXPECT_EQ(next.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
  EXPECT_TRUE(read(copy) == signedOnce);
}

// Without /proc, two packages of one name in two folders, each given by its
// name alone, keep copies of their own: a copy that the sign of one left is
// nothing to the other's.
TEST_F(SignCopyTest, WithoutProcTwoPackagesOfOneNameHaveCopiesOfTheirOwn) {
  if (!asRoot()) GTEST_SKIP() << "needs root, to run the tool where /proc is not mounted";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime cannot work without /proc";
#endif
  for (const char* name : {"a", "b"}) {
    fs::create_directory(name);
    fs::copy_file(package, fs::path(name) / "pkg.rpm");
  }
  write("a/pkg.rpm", signedOnce + "a's own\n");
  fs::create_directory("tmp");
  const std::string stateCopyOfA = inStateFolder("a", "pkg.rpm");
  // The tool in a mount namespace of its own without /proc, in `in`.
  auto signWithoutProc = [&](const std::string& in, const std::string& beforeSign) {
    const std::vector<std::string> arguments{
        "--mount",
        "--propagation",
        "private",
        "--",
        "/bin/bash",
        "-c",
        "umount -l /proc || exit 99; cd \"$1\" && shift && exec \"$@\"",
        "bash",
        in,
        "/usr/bin/env",
        "TMPDIR=" + (folder / "tmp").string(),
        "FAKE_BEFORE_SIGN=" + beforeSign,
        DRAVELIN_BINARY,
        "sign",
        "--psdkPath",
        (folder / "fake").string(),
        "--rpmPath",
        "pkg.rpm",
        "--keyPath",
        (folder / key).string(),
        "--certPath",
        (folder / cert).string()};
    return ProcessRunner().runCommand("/usr/bin/unshare", arguments);
  };
  const FolderThatTakesNoFile closedA("a");
  const FolderThatTakesNoFile closedB("b");
  if (!closedA.reason().empty()) GTEST_SKIP() << closedA.reason();
  const RunResult killed = signWithoutProc("a", halfWriteAndKillTheTool());
  if (killed.exitCode == 99) GTEST_SKIP() << "cannot unmount /proc: " << killed.standardError;
  ASSERT_NE(read("a/pkg.rpm"), signedOnce + "a's own\n") << "the signer did not write";

  const RunResult other = signWithoutProc("b", "");
  EXPECT_EQ(other.standardOutput, "RPM signed successfully: pkg.rpm\n");
  EXPECT_EQ(other.standardError, "");
  EXPECT_EQ(other.exitCode, 0);
  EXPECT_EQ(verify("b/pkg.rpm").exitCode, 0);
  EXPECT_EQ(copiesInStateFolder(), std::set<std::string>{fs::path(stateCopyOfA).filename()});
  EXPECT_TRUE(read(stateCopyOfA) == signedOnce + "a's own\n");
  EXPECT_TRUE(namesIn("tmp").empty());
}

// Through a bind mount of the package's folder the package is the same
// file: a second sign is refused while the first is at work, even after a
// new file was renamed over the package.
TEST_F(SignCopyTest, ThroughABindMountASecondSignIsStillRefused) {
  if (!asRoot()) GTEST_SKIP() << "needs root, to bind-mount a folder";
  fs::create_directory("elsewhere");
  fs::create_directory("tmp");
  std::optional<FolderThatTakesNoFile> closed;
  closed.emplace("pkgs");
  if (!closed->reason().empty()) GTEST_SKIP() << closed->reason();
  StartedTool first(signWith(package),
                    {{"FAKE_BEFORE_SIGN", waitForGo()}, {"TMPDIR", (folder / "tmp").string()}});
  ASSERT_GT(waiting(), 0) << "the first run's signer did not start";
  // A new file renamed over the package, unlocked.
  closed.reset();
  write("pkgs/app.rpm.new", signedOnce);
  fs::rename("pkgs/app.rpm.new", package);
  closed.emplace("pkgs");

  const RunResult second = ProcessRunner().runCommand(
      "/usr/bin/unshare", {"--mount",
                           "--propagation",
                           "private",
                           "--",
                           "/bin/bash",
                           "-c",
                           "mount --bind pkgs elsewhere || exit 99; exec \"$@\"",
                           "bash",
                           "/usr/bin/env",
                           "TMPDIR=" + (folder / "tmp").string(),
                           DRAVELIN_BINARY,
                           "sign",
                           "--psdkPath",
                           "fake",
                           "--rpmPath",
                           "elsewhere/app.rpm",
                           "--keyPath",
                           key,
                           "--certPath",
                           cert});
  if (second.exitCode == 99) GTEST_SKIP() << "cannot bind-mount: " << second.standardError;
  EXPECT_EQ(second.standardOutput, "");
  EXPECT_EQ(second.standardError,
            "Error: FileSystemException: Another sign of this RPM file is in progress, path = "
            "'elsewhere/app.rpm'\n");
  EXPECT_EQ(second.exitCode, 1);

  write("go", "");
  const std::optional<int> status = first.end(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the first run did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(verify(package).exitCode, 0);
  EXPECT_TRUE(copiesInStateFolder().empty());
}

// A tool killed while it copies a large package leaves nothing behind: the
// copy has no name until it is whole.
TEST_F(SignCopyTest, AToolKilledWhileItCopiesLeavesNothingBehind) {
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
  EXPECT_EQ(namesIn("pkgs"), (std::set<std::string>{"app.rpm", "big.rpm"}));
  EXPECT_TRUE(copiesInStateFolder().empty());
}

// A sparse package gets a sparse copy, and comes back sparse when a signer
// replaced it.
TEST_F(SignCopyTest, HolesStayHoles) {
  constexpr off_t kSize = off_t{64} * 1024 * 1024;
  fs::resize_file(package, kSize);
  const std::string sparse = read(package);
  const off_t allocated = allocatedBytes(package);
  ASSERT_LT(allocated, 1024 * 1024) << "the file system keeps no holes";
  const RunResult result =
      run(signWith(package),
          before("stat -c %b " + besideCopy +
                 " >copy-blocks; p=${@: -1}; printf 'signed by renaming' >\"$p.new\"; "
                 "mv -f \"$p.new\" \"$p\"; echo 'renamed, then failed' >&2; exit 1"));
  EXPECT_EQ(result.standardError, "Error: Exception: renamed, then failed\n\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_LT(std::stoll(read("copy-blocks")) * 512, 1024 * 1024) << "the copy has no holes";
  EXPECT_TRUE(read(package) == sparse);
  EXPECT_LE(allocatedBytes(package), allocated) << "the package came back without holes";
}

// A signer that renames a new file over the package and fails: the file
// that takes the package's place again gets its extended attributes back.
TEST_F(SignCopyTest, ExtendedAttributesComeBackAfterARenameOver) {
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
  const RunResult result =
      run(signWith(package),
          before("p=${@: -1}; printf 'signed by renaming' >\"$p.new\"; mv -f \"$p.new\" \"$p\"; "
                 "echo 'renamed, then failed' >&2; exit 1"));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(read(package) == signedOnce);
  for (const auto& [name, value] : attributes) EXPECT_EQ(attributeOf(package, name), value) << name;
}

// Root's sign of another account's package was killed and left root's copy
// beside it. That copy is not the other account's: it neither stops that
// account's sign nor is advised to it, and it is left as it is.
TEST_F(SignCopyTest, AnotherAccountsLeftCopyIsNotThisAccounts) {
  if (!asRoot()) GTEST_SKIP() << "needs root, to sign as two accounts";
  ASSERT_NO_FATAL_FAILURE(shareAPackage());
  fs::create_directory("other-state");
  ASSERT_EQ(chown("other-state", kOther, kOther), 0);
  const RunResult killed =
      run(signWith("shared/app.rpm"), {{"FAKE_BEFORE_SIGN", halfWriteAndKillTheTool()}});
  ASSERT_NE(killed.exitCode, 0);
  const std::string rootsCopy = "shared/.app.rpm.dravelin-backup";
  ASSERT_TRUE(read(rootsCopy) == signedOnce);

  std::vector<std::string> arguments{
      "--reuid=65534",  "--regid=65534",
      "--clear-groups", "--",
      "/usr/bin/env",   "XDG_STATE_HOME=" + (folder / "other-state").string(),
      DRAVELIN_BINARY};
  for (const std::string& word : signWith("shared/app.rpm")) arguments.push_back(word);
  const RunResult other = ProcessRunner().runCommand("/usr/bin/setpriv", arguments);
  EXPECT_EQ(other.standardOutput, "RPM signed successfully: shared/app.rpm\n");
  EXPECT_EQ(other.standardError, "");
  EXPECT_EQ(other.exitCode, 0);
  EXPECT_TRUE(read(rootsCopy) == signedOnce);
  EXPECT_EQ(statusOf(rootsCopy).st_uid, 0u);
  EXPECT_TRUE(namesIn("other-state/dravelin").empty());
}

// A signer that, as rpmsign does, writes a new file and renames it over the
// path it was given, here a link to the package. Failed or cancelled, the
// link is a link again and the package holds its bytes; successful, the
// package holds the signed bytes and the link is a link again.
TEST_F(SignCopyTest, ALinkToThePackageStaysALink) {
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
    fs::remove("ready");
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
TEST_F(SignCopyTest, TheCopyIsWholeWithItsRecordBeforeTheSdkRuns) {
  StartedTool tool(signWith(package), logged({{"FAKE_BEFORE_DELETE", waitForGo()}}));
  ASSERT_GT(waiting(), 0);
  EXPECT_TRUE(read(besideCopy) == signedOnce);
  EXPECT_EQ(attributeOf(besideCopy, "user.dravelin.backup"), recordOf(signedOnce));
  const struct stat status = statusOf(besideCopy);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_nlink, 1u);
  write("go", "");
  const std::optional<int> ended = tool.end(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  EXPECT_FALSE(fs::exists(besideCopy));
}

// A run killed before anything changed the package leaves a copy that
// holds the package's very bytes: the next sign says to drop it, and once it
// is dropped, signs.
TEST_F(SignCopyTest, ALeftCopyOfAnUnchangedPackageIsToBeDropped) {
  const RunResult killed =
      run(signWith(package), {{"FAKE_BEFORE_DELETE", "kill -KILL $PPID; exit 1"}});
  ASSERT_NE(killed.exitCode, 0);
  ASSERT_TRUE(read(besideCopy) == signedOnce);
  const RunResult next = run(signWith(package), logged());
  EXPECT_EQ(next.standardError,
            refusal(package) + "The copy is " + besideCopy +
                " and holds the same bytes as the package: the earlier sign changed nothing. "
                "Drop it with: rm -- " +
                besideCopy + "\n");
  EXPECT_EQ(next.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
  EXPECT_TRUE(read(package) == signedOnce);

  ASSERT_EQ(ProcessRunner().runCommand("/bin/bash", {"-c", "rm -- " + besideCopy}).exitCode, 0);
  const RunResult again = run(signWith(package), logged());
  EXPECT_EQ(again.standardOutput, "RPM signed successfully: " + package + "\n");
  EXPECT_EQ(again.exitCode, 0);
}

}  // namespace
}  // namespace dravelin
