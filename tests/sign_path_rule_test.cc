// SPDX-License-Identifier: Apache-2.0
// End-to-end: the paths a sign works through. A sign goes on only where no
// account but the caller and root can change where the package's path
// leads, and follows a link only as the kernel's link protection would; it
// checks once the SDK is done that the path still leads where it began.
// Each row is a command line run as root, or as nobody with copies of the
// tool and the stand-in SDK it can reach, with what it prints and its
// status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/file_descriptor.h"
#include "lib/process_runner.h"
#include "tests/e2e_support.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

constexpr uid_t kNobody = 65534;
// nogroup: it holds nobody, and more.
constexpr gid_t kNogroup = 65534;
// daemon: an account that is neither root nor nobody.
constexpr uid_t kDaemon = 1;

// The refusal of a path another account can change, with its note.
std::string untrusted(const std::string& path, const std::string& note) {
  return "Error: FileSystemException: The RPM path goes through a place that another account can "
         "change, path = '" +
         path + "'\n" + note + "\n";
}

std::string othersFolder(const std::string& where, uid_t owner) {
  const std::string uid = std::to_string(owner);
  return where + " is a folder of another account (uid " + uid +
         "). Sign as that account (in a container: docker run --user " + uid +
         "), or sign a copy in a folder of this account's";
}

class PathRuleTest : public EndToEndTest {
 protected:
  PathRuleTest() {
    fs::permissions(folder, fs::perms(0755));
    // Readable by nobody whatever the umask of the checkout was.
    for (const char* file : {"demo/demo-key.pem", "demo/demo-cert.pem"}) {
      fs::permissions(file, fs::perms(0644));
    }
  }
  ~PathRuleTest() override {
    for (const fs::path& path : outside) fs::remove_all(path);
  }

  // A folder with `mode` of `owner` and `group`, holding the package
  // "app.rpm" of `owner`.
  void folderWithPackage(const std::string& path, mode_t mode, uid_t owner = 0,
                         gid_t group = 0) const {
    fs::create_directories(path);
    fs::copy_file(rpm, path + "/app.rpm");
    ASSERT_EQ(chown((path + "/app.rpm").c_str(), owner, owner), 0);
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // A new folder under `parent`, such as /var/tmp, removed at the end.
  std::string folderIn(const std::string& parent) {
    std::string pattern = parent + "/dravelin-path-rule-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    outside.emplace_back(pattern);
    return pattern;
  }
  // A copy of the package of `owner` right in /tmp, removed at the end with
  // whatever a sign leaves beside it.
  std::string packageInTmp(uid_t owner) {
    std::string pattern = "/tmp/dravelin-path-rule-XXXXXX.rpm";
    const FileDescriptor made(mkstemps(pattern.data(), 4));
    EXPECT_TRUE(made.isOpen());
    write(pattern, read(rpm));
    EXPECT_EQ(chown(pattern.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(pattern.c_str(), 0644), 0);
    const std::string name = fs::path(pattern).filename();
    for (const char* suffix : {"", ".dravelin-backup", ".dravelin-new"}) {
      outside.emplace_back(suffix[0] == '\0' ? pattern : "/tmp/." + name + suffix);
    }
    return pattern;
  }

  struct Row {
    const char* label;
    // The package's path, and the folder it is given in.
    std::string path;
    std::string in = ".";
    // The note of the refusal; none when the sign goes on.
    std::optional<std::string> refusedWith = std::nullopt;
  };

  // Signs each row's package as root, or as nobody through `asNobody`.
  void expectRows(const std::vector<Row>& rows, const AnotherAccountsTool* asNobody) const {
    const std::string log = asNobody != nullptr ? "nobody/calls.log" : "calls.log";
    const std::vector<std::string> words{"--psdkPath", (folder / "sdk").string(),
                                         "--keyPath",  (folder / key).string(),
                                         "--certPath", (folder / cert).string()};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      const fs::path package = fs::path(row.in) / row.path;
      const std::string before = read(package);
      const std::set<std::string> names = namesBeside(package);
      fs::remove(log);
      std::vector<std::string> sign{"sign", "--rpmPath", row.path};
      sign.insert(sign.end(), words.begin(), words.end());
      const std::map<std::string, std::string> environment{
          {"STANDIN_PSDK_LOG", (folder / log).string()}};
      RunResult result;
      if (asNobody != nullptr) {
        result = asNobody->run(sign, environment, row.in);
      } else {
        std::vector<std::string> arguments{
            "-C", row.in, "STANDIN_PSDK_LOG=" + (folder / log).string(), DRAVELIN_BINARY};
        arguments.insert(arguments.end(), sign.begin(), sign.end());
        result = ProcessRunner().runCommand("/usr/bin/env", arguments);
      }
      if (row.refusedWith) {
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, untrusted(row.path, *row.refusedWith));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_FALSE(fs::exists(log)) << "the SDK ran";
        EXPECT_TRUE(read(package) == before) << "the package changed";
        EXPECT_EQ(namesBeside(package), names) << "a name was left beside the package";
      } else {
        EXPECT_EQ(result.standardOutput, "RPM signed successfully: " + row.path + "\n");
        EXPECT_EQ(result.standardError, "");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(verify(package.string()).exitCode, 0);
        EXPECT_EQ(namesBeside(package), names) << "a name was left beside the package";
      }
    }
  }

  // The names in the package's folder that hold its name: its own, and
  // those of its copy; in /tmp, other programs' names are not the test's.
  static std::set<std::string> namesBeside(const fs::path& package) {
    std::set<std::string> names;
    for (const std::string& name : namesIn(package.parent_path())) {
      if (name.find(package.filename().string()) != std::string::npos) names.insert(name);
    }
    return names;
  }

  std::vector<fs::path> outside;
};

// Root signs where no other account can change the way: its own folders of
// any mode its own group may write, its files in /tmp and /var/tmp, a home
// reached through its own link, a path relative to an IDE's working folder.
// Where another account could change it, the sign stops before anything
// runs, naming the folder, name or link, its owner, and what to do.
TEST_F(PathRuleTest, RootSignsOnlyWhereNoOtherAccountCanChangeThePath) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to give folders to other accounts";
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("private", 0700));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("open", 0755));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("team", 0775));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("project/build", 0755));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("realhome", 0700));
  fs::create_symlink(folder / "realhome", "home");
  const std::string inTmp = packageInTmp(0);
  const std::string inVarTmp = folderIn("/var/tmp");
  ASSERT_NO_FATAL_FAILURE(folderWithPackage(inVarTmp + "/pkgs", 0755));

  ASSERT_NO_FATAL_FAILURE(folderWithPackage("theirs", 0755, kNobody, kNobody));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("group", 0775, 0, kNogroup));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("everyones", 0777));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("sticky", 01777));
  fs::copy_file(rpm, "sticky/theirs.rpm");
  ASSERT_EQ(chown("sticky/theirs.rpm", kNobody, kNobody), 0);
  fs::create_symlink("app.rpm", "sticky/link.rpm");
  ASSERT_EQ(lchown("sticky/link.rpm", kNobody, kNobody), 0);
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("checkout/build", 0755));
  ASSERT_EQ(chown("checkout", kNobody, kNobody), 0);

  const std::string copyInstead = "sign a copy in a folder of this account's";
  expectRows(
      {
          {"its own folder, 0700", "private/app.rpm"},
          {"its own folder, 0755", "open/app.rpm"},
          {"its own folder, 0775 with its private group", "team/app.rpm"},
          {"its own file in /tmp", inTmp},
          {"its own folder in /var/tmp", inVarTmp + "/pkgs/app.rpm"},
          {"a home through its own link", "home/app.rpm"},
          {"a relative path from an IDE's working folder", "build/app.rpm", "project"},
          {"another account's folder", "theirs/app.rpm", ".", othersFolder("theirs", kNobody)},
          {"a folder its group may write, which holds another account", "group/app.rpm", ".",
           "group is a folder that its group (gid 65534) may write, and that group holds "
           "another account. Sign a copy in a folder of this account's, or have its owner make "
           "it sticky (chmod +t) or closed to the group (chmod g-w)"},
          {"a folder every account may write, not sticky", "everyones/app.rpm", ".",
           "everyones is a folder that every account may write and that is not sticky. Sign a "
           "copy in a folder of this account's, or have its owner make it sticky (chmod +t) or "
           "closed to others (chmod o-w)"},
          {"another account's name in a sticky folder", "sticky/theirs.rpm", ".",
           "sticky/theirs.rpm belongs to another account (uid 65534) in a sticky folder that "
           "others may write, where that account may replace it. Sign as that account, or " +
               copyInstead},
          {"another account's link in a sticky folder", "sticky/link.rpm", ".",
           "sticky/link.rpm is a symbolic link of another account (uid 65534) in a sticky folder "
           "that every account may write, which the kernel's link protection does not follow: "
           "sign the file it names by a path without it"},
          {"a checkout of another account, as in a container", "build/app.rpm", "checkout",
           othersFolder((folder / "checkout").string(), kNobody)},
      },
      nullptr);
}

// Another account signs in its own folders, its files in /tmp, and through
// its own link; not where a third account may change the way, nor through
// a link in its sticky folder that the kernel's link protection would not
// follow: root's, in a folder of nobody's.
TEST_F(PathRuleTest, AnAccountSignsOnlyWhereNoOtherAccountCanChangeThePath) {
  const AnotherAccountsTool nobody;
  if (!nobody.reason().empty()) GTEST_SKIP() << nobody.reason();
  fs::create_directory("nobody");
  ASSERT_EQ(chown("nobody", kNobody, kNobody), 0);
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("nobody/private", 0700, kNobody, kNobody));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("nobody/open", 0755, kNobody, kNobody));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("nobody/realhome", 0755, kNobody, kNobody));
  fs::create_symlink("realhome", "nobody/home");
  ASSERT_EQ(lchown("nobody/home", kNobody, kNobody), 0);
  const std::string inTmp = packageInTmp(kNobody);
  const std::string inVarTmp = folderIn("/var/tmp");
  ASSERT_EQ(chmod(inVarTmp.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(folderWithPackage(inVarTmp + "/pkgs", 0700, kNobody, kNobody));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("nobody/daemons", 0755, kDaemon, kDaemon));
  ASSERT_EQ(chown("nobody/daemons/app.rpm", kNobody, kNobody), 0);
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("nobody/sticky", 01777, kNobody, kNobody));
  fs::create_symlink("app.rpm", "nobody/sticky/roots-link.rpm");

  expectRows(
      {
          {"its own folder, 0700", "nobody/private/app.rpm"},
          {"its own folder, 0755", "nobody/open/app.rpm"},
          {"its own file in /tmp", inTmp},
          {"its own folder in /var/tmp", inVarTmp + "/pkgs/app.rpm"},
          {"a home through its own link", "home/app.rpm", "nobody"},
          {"a third account's folder", "nobody/daemons/app.rpm", ".",
           othersFolder("nobody/daemons", kDaemon)},
          {"root's link in its sticky folder", "nobody/sticky/roots-link.rpm", ".",
           "nobody/sticky/roots-link.rpm is a symbolic link of another account (uid 0) in a "
           "sticky folder that every account may write, which the kernel's link protection does "
           "not follow: sign the file it names by a path without it"},
      },
      &nobody);
}

// On a file system mounted with nosymfollow the kernel follows no link,
// and the existence check meets that first; a link swapped in after it is
// never followed either (see the walk's own tests).
TEST_F(PathRuleTest, NoLinkIsFollowedOnAMountThatFollowsNone) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to mount a file system";
  const RunResult probe = ProcessRunner().runCommand(
      "/usr/bin/unshare", {"--mount", "--propagation", "private", "true"});
  if (probe.exitCode != 0) {
    GTEST_SKIP() << "no mount namespace of its own here: " << probe.standardError;
  }
  fs::create_directory("mnt");
  const RunResult result = ProcessRunner().runCommand(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "--", "/bin/bash", "-c",
       "mount -t tmpfs -o nosymfollow none mnt || exit 99; cp \"$1\" mnt/app.rpm && "
       "ln -s app.rpm mnt/link.rpm && shift && STANDIN_PSDK_LOG=calls.log exec \"$@\"",
       "bash", rpm, DRAVELIN_BINARY, "sign", "--psdkPath", "sdk", "--rpmPath", "mnt/link.rpm",
       "--keyPath", key, "--certPath", cert});
  if (result.exitCode == 99) {
    GTEST_SKIP() << "cannot mount with nosymfollow: " << result.standardError;
  }
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "Error: FileSystemException: Cannot check existence of file, path = 'mnt/link.rpm' "
            "(OS Error: Too many levels of symbolic links, errno = 40)\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log")) << "the SDK ran";
}

// The SDK program itself, running as the caller, puts a link to another
// folder in the place of the package's folder while it signs: what it
// signed is not the package the sign began with, so the sign fails, and the
// package, in the folder the sign holds, gets its bytes back.
TEST_F(PathRuleTest, AFolderSwappedWhileTheSdkRunsIsNoSuccess) {
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("home/pkgs", 0755, geteuid(), getegid()));
  ASSERT_NO_FATAL_FAILURE(folderWithPackage("elsewhere", 0755, geteuid(), getegid()));
  const std::string original = read("home/pkgs/app.rpm");
  fs::create_directory("fake");
  installProgram("hooked_chroot.sh", "fake/sdk-chroot");
  const RunResult result =
      run({"sign", "--psdkPath", "fake", "--rpmPath", "home/pkgs/app.rpm", "--keyPath", key,
           "--certPath", cert},
          {{"FAKE_BEFORE_SIGN", "mv home/pkgs home/pkgs.away && ln -s ../elsewhere home/pkgs"}});
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "Error: FileSystemException: The RPM path no longer leads to the folder the sign "
            "began in, path = 'home/pkgs/app.rpm'\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(read("home/pkgs.away/app.rpm") == original) << "the package is not as it was";
  EXPECT_EQ(namesIn("home/pkgs.away"), std::set<std::string>{"app.rpm"});
}

}  // namespace
}  // namespace dravelin
