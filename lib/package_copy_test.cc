// SPDX-License-Identifier: Apache-2.0
#include "lib/package_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "lib/sha256.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

namespace fs = std::filesystem;

// More than one chunk's worth, and not a whole number of blocks.
std::string packageBytes() {
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * 65536 + 123; ++i) bytes += static_cast<char>(i * 7 % 251);
  return bytes;
}

// A new file with other bytes renamed over `path`, as rpmsign writes.
void renameOver(const fs::path& path, const std::string& bytes = "signed by renaming") {
  const fs::path next = path.string() + ".new";
  writeFile(next, bytes);
  fs::permissions(next, fs::perms(0600));
  fs::rename(next, path);
}

constexpr time_t kOldTime = 1000000;

void makeOld(const fs::path& path) {
  const timespec old[2] = {{kOldTime, 0}, {kOldTime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << path;
}

// Where `path` leads; a test failure when the walk stops.
TrustedPath walked(const std::string& path) {
  std::variant<TrustedPath, PathProblem> walk = walkToFile(path);
  if (auto* problem = std::get_if<PathProblem>(&walk)) {
    ADD_FAILURE() << "the walk of " << path << " stopped at " << problem->where;
    return {};
  }
  return std::move(std::get<TrustedPath>(walk));
}

// The packageCopy on `path`; a test failure when it does not begin.
std::unique_ptr<PackageCopy> copyOn(const std::string& path, const Progress& between = {}) {
  std::variant<std::unique_ptr<PackageCopy>, Refusal> begun =
      PackageCopy::begin(walked(path), between);
  if (std::holds_alternative<Refusal>(begun)) {
    ADD_FAILURE() << "no packageCopy on " << path;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<PackageCopy>>(begun));
}

// Why a packageCopy on `path` does not begin; a test failure when it does.
Refusal refusalOf(const std::string& path, const Progress& between = {}) {
  std::variant<std::unique_ptr<PackageCopy>, Refusal> begun =
      PackageCopy::begin(walked(path), between);
  if (auto* refusal = std::get_if<Refusal>(&begun)) return *refusal;
  ADD_FAILURE() << "no refusal for " << path;
  return {};
}

// A packageCopy made in a child process that ends without cleaning up, as a
// killed tool does, after `then` changed the package.
void copyAndDie(const std::string& path, const std::function<void()>& then = {}) {
  const pid_t child = fork();
  if (child == 0) {
    std::variant<std::unique_ptr<PackageCopy>, Refusal> begun =
        PackageCopy::begin(walked(path), {});
    if (std::holds_alternative<Refusal>(begun)) std::_Exit(2);
    if (then) then();
    std::_Exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Every packageCopy works in a folder of its own, the current one.
class PackageCopyTest : public testing::Test {
 protected:
  PackageCopyTest() {
    writeFile(package, original);
    fs::permissions(package, fs::perms(0640));
    makeOld(package);
    const fs::path probe = folder / ".probe";
    writeFile(probe, "");
    attributesWork = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
  }

  // The package is a regular file with its original bytes, mode and time.
  void expectPackageAsItWas(const std::string& label, const fs::path& path = "pkg.rpm") const {
    const struct stat status = statusOf(path);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << label;
    EXPECT_TRUE(readFile(path) == original) << label;
    EXPECT_EQ(status.st_mode & 07777, 0640u) << label;
    EXPECT_EQ(status.st_mtim.tv_sec, kOldTime) << label;
    EXPECT_FALSE(attributeOf(path, "user.dravelin.copy")) << label << ": the mark stayed";
  }

  // The copy holds the original bytes, with its record, as only the tool's
  // own copies are: the user's, mode 0600, one link, the package's time.
  void expectWholeCopy(const fs::path& copy, const std::string& label) const {
    const struct stat status = statusOf(copy);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << label;
    EXPECT_TRUE(readFile(copy) == original) << label;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << label;
    EXPECT_EQ(status.st_uid, geteuid()) << label;
    EXPECT_EQ(status.st_nlink, 1u) << label;
    EXPECT_EQ(status.st_mtim.tv_sec, kOldTime) << label;
    if (attributesWork) {
      EXPECT_TRUE(attributeOf(copy, "user.dravelin.backup").value_or("").starts_with(record))
          << label;
    }
  }

  const TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  const ScopedDirectory inFolder{folder};
  const fs::path package = "pkg.rpm";
  const std::string original = packageBytes();
  // What the record of a copy of `original` starts with; the inode of the
  // package's file follows.
  const std::string record =
      "1 " + std::to_string(original.size()) + " " + sha256Of(original) + " ";
  // The whole record of a copy of the package's file `inode`, kept or done.
  std::string recordOf(ino_t inode, const std::string& state = "kept") const {
    return record + std::to_string(inode) + " 0640 " + state + " pkg.rpm";
  }
  const std::string copyName = ".pkg.rpm.dravelin-backup";
  bool attributesWork = false;
};

TEST_F(PackageCopyTest, RestorePutsTheBytesBackIntoTheSameFile) {
  const ino_t inode = statusOf(package).st_ino;
  {
    const auto packageCopy = copyOn(package);
    expectWholeCopy(copyName, "while the SDK runs");
    if (attributesWork) {
      EXPECT_EQ(attributeOf(copyName, "user.dravelin.backup"), recordOf(inode));
      EXPECT_EQ(attributeOf(package, "user.dravelin.copy"), (folder / copyName).string());
    }
    writeFile(package, "half-written");
    fs::permissions(package, fs::perms(0666));
    const Restored restored = packageCopy->restore({});
    EXPECT_EQ(restored.kind, Restored::Kind::PutBack);
  }
  expectPackageAsItWas("put back");
  EXPECT_EQ(statusOf(package).st_ino, inode);
  EXPECT_EQ(namesIn("."), std::set<std::string>{"pkg.rpm"});
}

// Whatever took the package's place is replaced, never written through, by a
// new file with the original bytes; a hard link that still keeps the
// original file gets its bytes back too.
TEST_F(PackageCopyTest, RestoreReplacesWhatTookThePackagesPlace) {
  writeFile("secret", "root only");
  struct Change {
    const char* label;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"a file renamed over it", [&] { renameOver(package); }},
      {"a link to a secret",
       [&] {
         fs::remove(package);
         fs::create_symlink("secret", package);
       }},
      {"a FIFO",
       [&] {
         fs::remove(package);
         ASSERT_EQ(mkfifo(package.c_str(), 0644), 0);
       }},
      {"removed", [&] { fs::remove(package); }},
  };
  for (const bool hardLink : {false, true}) {
    for (const Change& change : changes) {
      const std::string label = std::string(change.label) + (hardLink ? ", a hard link" : "");
      SCOPED_TRACE(label);
      writeFile(package, original);
      fs::permissions(package, fs::perms(0640));
      makeOld(package);
      if (hardLink) fs::create_hard_link(package, "hard.rpm");
      {
        const auto packageCopy = copyOn(package);
        writeFile(package, "delete run", std::ios::app);
        change.apply();
        EXPECT_EQ(packageCopy->restore({}).kind, Restored::Kind::PutBack);
      }
      expectPackageAsItWas(label);
      if (hardLink) expectPackageAsItWas(label, "hard.rpm");
      EXPECT_EQ(readFile("secret"), "root only");
      std::set<std::string> names{"pkg.rpm", "secret"};
      if (hardLink) names.insert("hard.rpm");
      EXPECT_EQ(namesIn("."), names);
      fs::remove("hard.rpm");
    }
  }
}

// The copy goes beside the file a path leads to, named after it; the links
// on the way stay as they are.
TEST_F(PackageCopyTest, TheCopyGoesBesideTheFileThePathLeadsTo) {
  fs::create_directory("links");
  fs::create_symlink("two", "links/one");
  fs::create_symlink("../pkg.rpm", "links/two");
  fs::create_symlink(fs::absolute(package), "links/absolute");
  writeFile("-x.rpm", original);
  struct Case {
    std::string path;
    std::string file;
    std::string copy;
  };
  const std::string longName(240, 'n');
  writeFile(longName, original);
  const Case cases[] = {
      {"pkg.rpm", "pkg.rpm", copyName},
      {"./pkg.rpm", "./pkg.rpm", "./" + copyName},
      {"links/one", "links/../pkg.rpm", "links/../" + copyName},
      {"links/absolute", (folder / "pkg.rpm").string(), (folder / copyName).string()},
      {"-x.rpm", "./-x.rpm", ".-x.rpm.dravelin-backup"},
      // Cut, with a hash of the whole name, to one byte more than a name
      // that is not cut may have.
      {longName, longName, "." + longName.substr(0, 184) + "-0c441b636731dbd5.dravelin-backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      const auto packageCopy = copyOn(c.path);
      EXPECT_EQ(packageCopy->filePath(), c.file);
      EXPECT_EQ(packageCopy->copyPath(), c.copy);
      EXPECT_TRUE(readFile(c.copy) == original);
      EXPECT_EQ(packageCopy->restore({}).kind, Restored::Kind::PutBack);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.copy)));
  }
  EXPECT_EQ(fs::read_symlink("links/one"), "two");
  EXPECT_EQ(fs::read_symlink("links/two"), "../pkg.rpm");
}

TEST_F(PackageCopyTest, AnUnchangedPackageIsNotWrittenAgain) {
  const ino_t inode = statusOf(package).st_ino;
  {
    const auto packageCopy = copyOn(package);
    EXPECT_EQ(packageCopy->restore({}).kind, Restored::Kind::PutBack);
  }
  expectPackageAsItWas("unchanged");
  EXPECT_EQ(statusOf(package).st_ino, inode);
  EXPECT_EQ(namesIn("."), std::set<std::string>{"pkg.rpm"});
}

// A successful sign leaves the package as the signer made it, on disk, and
// no copy; no file at the path is no success.
TEST_F(PackageCopyTest, FinishKeepsWhatTheSignerMade) {
  struct Change {
    const char* label;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"written in place", [&] { writeFile(package, "signed in place", std::ios::app); }},
      {"renamed over", [&] { renameOver(package, "signed by renaming"); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    writeFile(package, original);
    std::string signedBytes;
    {
      const auto packageCopy = copyOn(package);
      change.apply();
      signedBytes = readFile(package);
      EXPECT_FALSE(packageCopy->checkSigned());
      EXPECT_FALSE(packageCopy->finish());
      EXPECT_EQ(namesIn("."), std::set<std::string>{"pkg.rpm"});
    }
    EXPECT_EQ(readFile(package), signedBytes);
    EXPECT_NE(signedBytes, original);
  }
  const auto packageCopy = copyOn(package);
  fs::remove(package);
  const std::optional<NotSigned> nothing = packageCopy->checkSigned();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->kind, NotSigned::Kind::Nothing);
  fs::create_directory(package);
  const std::optional<NotSigned> folderThere = packageCopy->checkSigned();
  ASSERT_TRUE(folderThere);
  EXPECT_EQ(folderThere->kind, NotSigned::Kind::NotAFile);
  EXPECT_TRUE(S_ISDIR(folderThere->found.st_mode));
}

// One packageCopy of a package at a time, by any path that names it; a
// neighbour is not stopped.
TEST_F(PackageCopyTest, ASecondCopyOfThePackageIsRefused) {
  fs::create_directory("other");
  fs::create_symlink(fs::absolute(package), "other/link.rpm");
  fs::create_hard_link(package, "other/hard.rpm");
  fs::create_hard_link(package, "hard.rpm");
  writeFile("neighbour->rpm", "another package");
  const auto first = copyOn(package);
  for (const std::string& path :
       {std::string("pkg.rpm"), std::string("./pkg.rpm"), std::string("other/link.rpm"),
        std::string("other/hard.rpm"), std::string("hard.rpm"), (folder / "pkg.rpm").string()}) {
    EXPECT_EQ(refusalOf(path).kind, Refusal::Kind::InProgress) << path;
  }
  // A new file renamed over the package is not locked; its copy is.
  renameOver(package, original);
  EXPECT_EQ(refusalOf("pkg.rpm").kind, Refusal::Kind::InProgress);
  const auto neighbour = copyOn("neighbour->rpm");
  EXPECT_TRUE(readFile(neighbour->copyPath()) == "another package");
}

// Two copies through names in two folders that both looked for a mark
// before either made one: only one claims the file, the other stops and
// leaves nothing.
TEST_F(PackageCopyTest, OnlyOneCopyClaimsTheFile) {
  if (!attributesWork) GTEST_SKIP() << "no user extended attributes here, so no mark";
  fs::create_directory("other");
  fs::create_hard_link(package, "other/pkg.rpm");
  std::unique_ptr<PackageCopy> first;
  // The second has looked for a mark and is copying when the first starts.
  const Refusal refusal = refusalOf("other/pkg.rpm", [&] {
    if (!first) first = copyOn(package);
  });
  EXPECT_EQ(refusal.kind, Refusal::Kind::InProgress);
  EXPECT_EQ(namesIn("other"), std::set<std::string>{"pkg.rpm"});
  ASSERT_TRUE(first);
  EXPECT_EQ(attributeOf(package, "user.dravelin.copy"), (folder / copyName).string());
  EXPECT_EQ(first->restore({}).kind, Restored::Kind::PutBack);
}

// Only a regular file of the user's, mode 0600, one link, at the copy's or
// the hidden name is the tool's; anything else refuses the sign before
// anything changes, and is left as it is.
TEST_F(PackageCopyTest, WhatHasTheCopysNameAndIsNotTheToolsRefuses) {
  struct Plant {
    const char* label;
    std::function<void(const fs::path&)> make;
    mode_t type;
  };
  const Plant plants[] = {
      {"a file of mode 0644", [](const fs::path& at) { writeFile(at, "x"); }, S_IFREG},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, S_IFDIR},
      {"a link", [](const fs::path& at) { fs::create_symlink("pkg.rpm", at); }, S_IFLNK},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, S_IFIFO},
      {"a file with two links",
       [](const fs::path& at) {
         writeFile("twin", "x");
         fs::permissions("twin", fs::perms(0600));
         fs::create_hard_link("twin", at);
       },
       S_IFREG},
  };
  for (const std::string& name : {copyName, std::string(".pkg.rpm.dravelin-new")}) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(name + ", " + plant.label);
      plant.make(name);
      const Refusal refusal = refusalOf("pkg.rpm");
      EXPECT_EQ(refusal.kind, Refusal::Kind::NameTaken);
      EXPECT_EQ(refusal.copyPath, name);
      EXPECT_EQ(refusal.found.st_mode & S_IFMT, plant.type);
      expectPackageAsItWas(plant.label);
      fs::remove_all(name);
      fs::remove("twin");
    }
  }
  EXPECT_EQ(namesIn("."), std::set<std::string>{"pkg.rpm"});
}

// A killed run's file under the hidden name is never a copy: the next
// packageCopy removes it. Its copy, once named, stops the next packageCopy, with
// what it holds.
TEST_F(PackageCopyTest, WhatAKilledRunLeavesIsJudgedByWhatItHolds) {
  writeFile(".pkg.rpm.dravelin-new", "unfinished");
  fs::permissions(".pkg.rpm.dravelin-new", fs::perms(0600));
  const auto removesIt = copyOn(package);
  EXPECT_FALSE(fs::exists(".pkg.rpm.dravelin-new"));
}

TEST_F(PackageCopyTest, ALeftCopyIsAdvisedByWhatItHolds) {
  if (!attributesWork) GTEST_SKIP() << "no user extended attributes here";
  struct Case {
    const char* label;
    std::function<void()> change;
    Refusal::Left left;
    CopyCheck::Kind check;
  };
  const Case cases[] = {
      {"the package changed", [&] { writeFile(package, "half"); }, Refusal::Left::Differs,
       CopyCheck::Kind::Whole},
      {"nothing changed", [] {}, Refusal::Left::Same, CopyCheck::Kind::Whole},
      {"the copy grew", [&] { writeFile(copyName, "SIG", std::ios::app); }, Refusal::Left::NotWhole,
       CopyCheck::Kind::OtherSize},
      {"the copy changed",
       [&] {
         std::fstream file(copyName, std::ios::binary | std::ios::in | std::ios::out);
         file << "X";
       },
       Refusal::Left::NotWhole, CopyCheck::Kind::OtherHash},
      {"no record", [&] { ASSERT_EQ(removexattr(copyName.c_str(), "user.dravelin.backup"), 0); },
       Refusal::Left::NotWhole, CopyCheck::Kind::NoRecord},
      {"a record of another form",
       [&] { ASSERT_EQ(setxattr(copyName.c_str(), "user.dravelin.backup", "2 x", 3, 0), 0); },
       Refusal::Left::NotWhole, CopyCheck::Kind::RecordForeign},
      {"marked done",
       [&] {
         const std::string done = recordOf(statusOf("pkg.rpm").st_ino, "done");
         ASSERT_EQ(setxattr(copyName.c_str(), "user.dravelin.backup", done.data(), done.size(), 0),
                   0);
       },
       Refusal::Left::Done, CopyCheck::Kind::Whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(package, original);
    makeOld(package);
    ASSERT_NO_FATAL_FAILURE(copyAndDie("pkg.rpm"));
    expectWholeCopy(copyName, "left");
    c.change();
    const std::string packageBytes = readFile(package);
    const Refusal refusal = refusalOf("pkg.rpm");
    EXPECT_EQ(refusal.kind, Refusal::Kind::LeftCopy);
    EXPECT_EQ(refusal.copyPath, copyName);
    EXPECT_EQ(refusal.filePath, "pkg.rpm");
    EXPECT_EQ(refusal.left, c.left);
    EXPECT_EQ(refusal.check.kind, c.check);
    if (c.check == CopyCheck::Kind::OtherSize) {
      EXPECT_EQ(refusal.check.size, static_cast<off_t>(original.size() + 3));
      EXPECT_EQ(refusal.check.recorded, static_cast<off_t>(original.size()));
    }
    // Neither file changes.
    EXPECT_EQ(readFile(package), packageBytes);
    fs::remove(copyName);
  }
}

// The mark on the file finds its copy through a hard link in another
// folder; a mark whose copy is gone, or is another file's, is removed.
TEST_F(PackageCopyTest, TheMarkFindsTheCopyThroughAnyName) {
  if (!attributesWork) GTEST_SKIP() << "no user extended attributes here";
  fs::create_directory("other");
  fs::create_hard_link(package, "other/pkg.rpm");
  ASSERT_NO_FATAL_FAILURE(copyAndDie("pkg.rpm", [&] { writeFile(package, "half"); }));
  const Refusal found = refusalOf("other/pkg.rpm");
  EXPECT_EQ(found.kind, Refusal::Kind::LeftCopy);
  EXPECT_EQ(found.copyPath, (folder / copyName).string());
  EXPECT_EQ(found.left, Refusal::Left::Differs);

  fs::remove(copyName);
  writeFile(package, original);
  {
    // Stale: its copy is gone.
    const auto packageCopy = copyOn("other/pkg.rpm");
    EXPECT_EQ(packageCopy->restore({}).kind, Restored::Kind::PutBack);
  }
  EXPECT_FALSE(attributeOf(package, "user.dravelin.copy"));
  // Stale: it names a copy of another file.
  writeFile("another.rpm", "another");
  ASSERT_NO_FATAL_FAILURE(copyAndDie("another.rpm"));
  const std::string elsewhere = (folder / ".another.rpm.dravelin-backup").string();
  ASSERT_EQ(setxattr(package.c_str(), "user.dravelin.copy", elsewhere.data(), elsewhere.size(), 0),
            0);
  {
    const auto packageCopy = copyOn("other/pkg.rpm");
    EXPECT_EQ(packageCopy->restore({}).kind, Restored::Kind::PutBack);
  }
  EXPECT_FALSE(attributeOf(package, "user.dravelin.copy"));
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(PackageCopyTest, ExtendedAttributesComeBackButNotTheMark) {
  if (!attributesWork) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(setxattr(package.c_str(), "user.origin", "built here", 10, 0), 0);
  {
    const auto packageCopy = copyOn(package);
    renameOver(package);
    EXPECT_EQ(packageCopy->restore({}).kind, Restored::Kind::PutBack);
  }
  EXPECT_EQ(attributeOf(package, "user.origin"), "built here");
  EXPECT_FALSE(attributeOf(package, "user.dravelin.copy"));
  expectPackageAsItWas("renamed over");
}

// The restore trusts the copy it holds open, never what has its name by
// then: whatever that is stays as it is.
TEST_F(PackageCopyTest, TheRestoreUsesTheCopyItHoldsNotItsName) {
  writeFile("secret", "root only");
  struct Change {
    const char* label;
    std::function<void()> apply;
    std::optional<std::string> atCopysName;
  };
  const Change changes[] = {
      {"a file renamed over the copy",
       [&] {
         writeFile("x", "NOT YOUR BYTES");
         fs::rename("x", copyName);
       },
       "NOT YOUR BYTES"},
      {"a link to a secret in the copy's place",
       [&] {
         fs::remove(copyName);
         fs::create_symlink("secret", copyName);
       },
       "root only"},
      {"the copy removed", [&] { fs::remove(copyName); }, std::nullopt},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    writeFile(package, original);
    fs::permissions(package, fs::perms(0640));
    makeOld(package);
    {
      const auto packageCopy = copyOn(package);
      renameOver(package, "signed");
      change.apply();
      EXPECT_EQ(packageCopy->restore({}).kind, Restored::Kind::PutBack);
    }
    expectPackageAsItWas(change.label);
    EXPECT_EQ(readFile("secret"), "root only");
    EXPECT_EQ(bytesAt(copyName), change.atCopysName);
    fs::remove(copyName);
  }
}

// A copy that no longer holds what it recorded is never put back: both
// files stay as they are.
TEST_F(PackageCopyTest, ACopyThatChangedIsNotPutBack) {
  {
    const auto packageCopy = copyOn(package);
    writeFile(package, "SIG\n", std::ios::app);
    writeFile(copyName, "SIG\n", std::ios::app);
    const Restored restored = packageCopy->restore({});
    EXPECT_EQ(restored.kind, Restored::Kind::CopyChanged);
    EXPECT_EQ(restored.check.kind, CopyCheck::Kind::OtherSize);
    EXPECT_EQ(restored.check.size, static_cast<off_t>(original.size() + 4));
  }
  EXPECT_TRUE(readFile(package) == original + "SIG\n");
  EXPECT_TRUE(readFile(copyName) == original + "SIG\n");
}

// Bytes that cannot go back (a folder took the package's place) stay in the
// copy, whole, under its fixed name: named again, 0600 and locked whatever
// the umask, when its name was removed or taken meanwhile.
TEST_F(PackageCopyTest, ACopyThatCannotGoBackIsKeptUnderItsName) {
  struct Change {
    const char* label;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"its name kept", [] {}},
      {"its name removed", [&] { fs::remove(copyName); }},
      {"its name taken",
       [&] {
         fs::remove(copyName);
         writeFile(copyName, "NOT YOUR BYTES");
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    fs::remove_all(package);
    writeFile(package, original);
    fs::permissions(package, fs::perms(0640));
    makeOld(package);
    {
      const auto packageCopy = copyOn(package);
      fs::remove(package);
      fs::create_directory(package);
      writeFile(package / "inside", "x");
      change.apply();
      const mode_t mask = umask(0277);
      const Restored restored = packageCopy->restore({});
      umask(mask);
      EXPECT_EQ(restored.kind, Restored::Kind::NotPutBack);
      EXPECT_EQ(restored.error->errorCode, EISDIR);
      EXPECT_FALSE(restored.keptError);
      EXPECT_EQ(packageCopy->copyPath(), copyName);
      // Locked while the run lives.
      EXPECT_EQ(refusalOf(package).kind, Refusal::Kind::CannotWrite);
      fs::remove_all(package);
      writeFile(package, "whatever took its place");
      EXPECT_EQ(refusalOf(package).kind, Refusal::Kind::InProgress);
    }
    expectWholeCopy(copyName, change.label);
    EXPECT_EQ(refusalOf(package).kind, Refusal::Kind::LeftCopy);
    fs::remove(copyName);
  }
}

// A file-size limit, a full disk or a folder that takes no file: nothing
// changes and nothing is left.
TEST_F(PackageCopyTest, NoCopyFailsBeforeAnythingChanges) {
  const pid_t child = fork();
  if (child == 0) {
    // As the tool does: a write past the limit fails with EFBIG.
    const rlimit limit{65536, 65536};
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::_Exit(4);
    }
    const Refusal refusal = refusalOf(package);
    std::_Exit(refusal.kind == Refusal::Kind::CannotCopy && refusal.error &&
                       refusal.error->errorCode == EFBIG
                   ? 0
                   : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(namesIn("."), std::set<std::string>{"pkg.rpm"});
  expectPackageAsItWas("a file-size limit");

  std::optional<FolderThatTakesNoFile> closed;
  closed.emplace(folder);
  if (!closed->reason().empty()) GTEST_SKIP() << closed->reason();
  const Refusal refusal = refusalOf(package);
  closed.reset();
  EXPECT_EQ(refusal.kind, Refusal::Kind::CannotCopy);
  EXPECT_EQ(refusal.copyPath, copyName);
  EXPECT_EQ(namesIn("."), std::set<std::string>{"pkg.rpm"});
  expectPackageAsItWas("a folder that takes no file");
}

// The hook between chunks may end the copy at once: nothing is left.
TEST_F(PackageCopyTest, TheHookBetweenChunksCanStopTheCopy) {
  int calls = 0;
  struct Stop {};
  EXPECT_THROW((void)PackageCopy::begin(walked(package),
                                        [&] {
                                          if (++calls == 2) throw Stop{};
                                        }),
               Stop);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(namesIn("."), std::set<std::string>{"pkg.rpm"});
  expectPackageAsItWas("stopped");
}

// Only an account that may write the package holds its lock: a package
// this one may not write is not signed.
TEST_F(PackageCopyTest, APackageThatCannotBeWrittenIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  fs::permissions(package, fs::perms(0440));
  const Refusal refusal = refusalOf(package);
  EXPECT_EQ(refusal.kind, Refusal::Kind::CannotWrite);
  EXPECT_EQ(refusal.error->errorCode, EACCES);
  EXPECT_EQ(namesIn("."), std::set<std::string>{"pkg.rpm"});
}

}  // namespace
}  // namespace dravelin
