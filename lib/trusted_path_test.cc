// SPDX-License-Identifier: Apache-2.0
#include "lib/trusted_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

namespace fs = std::filesystem;

// nobody and nogroup, which holds nobody.
constexpr uid_t kOther = 65534;
constexpr gid_t kOthersGroup = 65534;

// What a walk found: where it leads, or where it stopped and why.
struct Walked {
  std::string folderText;
  std::string name;
  std::optional<PathProblem::Kind> problem;
  std::string where;
  uid_t owner = 0;
  gid_t group = 0;
  int error = 0;
};

Walked walk(const std::string& path) {
  std::variant<TrustedPath, PathProblem> walked = walkToFile(path);
  if (auto* found = std::get_if<TrustedPath>(&walked)) {
    EXPECT_TRUE(found->folder.isOpen());
    return {found->folderText, found->name, std::nullopt, "", 0, 0, 0};
  }
  const PathProblem& problem = std::get<PathProblem>(walked);
  return {"",
          "",
          problem.kind,
          problem.where,
          problem.owner,
          problem.group,
          problem.error && problem.error->errorCode ? *problem.error->errorCode : 0};
}

class TrustedPathTest : public testing::Test {
 protected:
  TrustedPathTest() { writeFile("pkg.rpm", "package"); }

  static bool asRoot() { return geteuid() == 0; }

  // A folder `name` with `mode`, owned by `owner` and `group` where root
  // can give it away, holding a file "pkg.rpm" of the same owner.
  static void folderOf(const std::string& name, mode_t mode, uid_t owner = geteuid(),
                       gid_t group = getegid()) {
    fs::create_directory(name);
    writeFile(name + "/pkg.rpm", "package");
    ASSERT_EQ(chown((name + "/pkg.rpm").c_str(), owner, group), 0);
    ASSERT_EQ(chown(name.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(name.c_str(), mode), 0);
  }

  const TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  const ScopedDirectory inFolder{folder};
};

// Folders only the caller or root may change, reached by any path the
// kernel walks: the walk leads to the file, its folder as the path spells it
// once every link at its end is followed.
TEST_F(TrustedPathTest, APathNoOtherAccountCanChangeLeadsToItsFile) {
  ASSERT_NO_FATAL_FAILURE(folderOf("private", 0700));
  ASSERT_NO_FATAL_FAILURE(folderOf("open", 0755));
  ASSERT_NO_FATAL_FAILURE(folderOf("sticky", 01777));
  fs::create_directory("links");
  fs::create_symlink("two", "links/one");
  fs::create_symlink("../private/pkg.rpm", "links/two");
  fs::create_symlink(folder / "open", "home");
  fs::create_symlink("../pkg.rpm", "sticky/mine");
  struct Case {
    std::string path;
    std::string folderText;
    std::string name;
  };
  const Case cases[] = {
      {"pkg.rpm", "", "pkg.rpm"},
      {"./pkg.rpm", "./", "pkg.rpm"},
      {"private/pkg.rpm", "private/", "pkg.rpm"},
      {"open//./pkg.rpm", "open//./", "pkg.rpm"},
      {"private/../open/pkg.rpm", "private/../open/", "pkg.rpm"},
      {"sticky/pkg.rpm", "sticky/", "pkg.rpm"},
      // Links on the way stay in the text; those at its end are followed.
      {"home/pkg.rpm", "home/", "pkg.rpm"},
      {"links/one", "links/../private/", "pkg.rpm"},
      {"sticky/mine", "sticky/../", "pkg.rpm"},
      {(folder / "private/pkg.rpm").string(), (folder / "private/").string(), "pkg.rpm"},
  };
  for (const Case& c : cases) {
    const Walked walked = walk(c.path);
    EXPECT_FALSE(walked.problem) << c.path << ": stopped at " << walked.where;
    EXPECT_EQ(walked.folderText, c.folderText) << c.path;
    EXPECT_EQ(walked.name, c.name) << c.path;
  }
}

// Every place where another account could change where the path leads,
// named as the walk spells it, with its owner or group.
TEST_F(TrustedPathTest, APathAnotherAccountCanChangeIsNotFollowed) {
  if (!asRoot()) GTEST_SKIP() << "needs root, to give files to another account";
  ASSERT_NO_FATAL_FAILURE(folderOf("theirs", 0755, kOther, kOther));
  ASSERT_NO_FATAL_FAILURE(folderOf("open", 0777));
  ASSERT_NO_FATAL_FAILURE(folderOf("group", 0775, 0, kOthersGroup));
  ASSERT_NO_FATAL_FAILURE(folderOf("shared", 01777));
  ASSERT_NO_FATAL_FAILURE(folderOf("ours", 0755));
  ASSERT_EQ(chown("shared/pkg.rpm", kOther, kOther), 0);
  fs::create_symlink("../ours/pkg.rpm", "shared/link");
  ASSERT_EQ(lchown("shared/link", kOther, kOther), 0);
  fs::create_symlink("theirs", "to-theirs");
  fs::create_directory("theirs/inner");
  struct Case {
    std::string path;
    PathProblem::Kind kind;
    std::string where;
    uid_t owner;
    gid_t group;
  };
  using Kind = PathProblem::Kind;
  const Case cases[] = {
      {"theirs/pkg.rpm", Kind::OthersFolder, "theirs", kOther, kOther},
      {"theirs/inner/../pkg.rpm", Kind::OthersFolder, "theirs", kOther, kOther},
      {"to-theirs/pkg.rpm", Kind::OthersFolder, "theirs", kOther, kOther},
      {"ours/../theirs/pkg.rpm", Kind::OthersFolder, "ours/../theirs", kOther, kOther},
      {"open/pkg.rpm", Kind::OpenFolder, "open", 0, 0},
      {"group/pkg.rpm", Kind::GroupFolder, "group", 0, kOthersGroup},
      {"shared/pkg.rpm", Kind::OthersName, "shared/pkg.rpm", kOther, kOther},
      {"shared/link", Kind::LinkNotFollowed, "shared/link", kOther, kOther},
  };
  for (const Case& c : cases) {
    const Walked walked = walk(c.path);
    ASSERT_TRUE(walked.problem) << c.path << " was followed";
    EXPECT_EQ(*walked.problem, c.kind) << c.path;
    EXPECT_EQ(walked.where, c.where) << c.path;
    EXPECT_EQ(walked.owner, c.owner) << c.path;
    EXPECT_EQ(walked.group, c.group) << c.path;
  }
}

// A relative path is only as safe as the working folder and every folder
// above it: an SDK that maps paths sees them whole.
TEST_F(TrustedPathTest, TheWorkingFolderAndItsAncestorsCount) {
  if (!asRoot()) GTEST_SKIP() << "needs root, to give a folder to another account";
  ASSERT_NO_FATAL_FAILURE(folderOf("checkout", 0755, kOther, kOther));
  fs::create_directory("checkout/build");
  writeFile("checkout/build/app.rpm", "package");
  const ScopedDirectory inBuild("checkout/build");
  const Walked walked = walk("app.rpm");
  ASSERT_TRUE(walked.problem);
  EXPECT_EQ(*walked.problem, PathProblem::Kind::OthersFolder);
  EXPECT_EQ(walked.where, (folder / "checkout").string());
  EXPECT_EQ(walked.owner, kOther);
  // An absolute path does not pass through the working folder.
  EXPECT_FALSE(walk((folder / "pkg.rpm").string()).problem);
}

// A link under /proc names a process's open file; links beyond the
// kernel's 40 are a loop.
TEST_F(TrustedPathTest, DescriptorsAndLoopsAreNotFollowed) {
  const FileDescriptor opened(open("pkg.rpm", O_RDWR | O_CLOEXEC));
  fs::create_symlink("/proc/self/fd/" + std::to_string(opened.get()), "via-descriptor");
  for (const std::string& path : {"/proc/self/fd/" + std::to_string(opened.get()),
                                  std::string("via-descriptor"), std::string("/dev/stdin")}) {
    const Walked walked = walk(path);
    EXPECT_EQ(walked.problem, PathProblem::Kind::NotStable) << path;
  }
  fs::create_symlink("pkg.rpm", "link0");
  for (int i = 1; i <= 41; ++i) {
    fs::create_symlink("link" + std::to_string(i - 1), "link" + std::to_string(i));
  }
  EXPECT_FALSE(walk("link39").problem);
  const Walked loop = walk("link41");
  EXPECT_EQ(loop.problem, PathProblem::Kind::Failed);
  EXPECT_EQ(loop.error, ELOOP);
}

// On a mount that follows no links (nosymfollow), the walk follows none
// either, whatever the kernel would answer for the text the SDK gets. In a
// child with a mount namespace of its own.
TEST_F(TrustedPathTest, NoLinkIsFollowedOnAMountThatFollowsNone) {
  if (!asRoot()) GTEST_SKIP() << "needs root, to mount a file system";
  fs::create_directory("mnt");
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::_Exit(77);
    }
    if (mount("none", "mnt", "tmpfs", MS_NOSYMFOLLOW, nullptr) != 0) std::_Exit(78);
    writeFile("mnt/pkg.rpm", "package");
    if (symlink("pkg.rpm", "mnt/link.rpm") != 0) std::_Exit(2);
    const Walked walked = walk("mnt/link.rpm");
    std::_Exit(walked.problem == PathProblem::Kind::NoFollowMount && walked.where == "mnt/link.rpm"
                   ? 0
                   : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
  if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "cannot mount with nosymfollow here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the link was followed, or not refused as nosymfollow's";
}

// The check after the SDK's runs: the folder text leads where it led, until
// the folder is swapped for a link to another one.
TEST_F(TrustedPathTest, AFolderSwappedAwayNoLongerLeadsThere) {
  ASSERT_NO_FATAL_FAILURE(folderOf("pkgs", 0755));
  ASSERT_NO_FATAL_FAILURE(folderOf("elsewhere", 0755));
  std::variant<TrustedPath, PathProblem> walked = walkToFile("pkgs/pkg.rpm");
  ASSERT_TRUE(std::holds_alternative<TrustedPath>(walked));
  const TrustedPath& path = std::get<TrustedPath>(walked);
  EXPECT_TRUE(stillLeadsTo(path.folderText, path.folder.get()));
  fs::rename("pkgs", "pkgs.away");
  fs::create_symlink("elsewhere", "pkgs");
  EXPECT_FALSE(stillLeadsTo(path.folderText, path.folder.get()));
  fs::remove("pkgs");
  EXPECT_FALSE(stillLeadsTo(path.folderText, path.folder.get()));
}

}  // namespace
}  // namespace dravelin
