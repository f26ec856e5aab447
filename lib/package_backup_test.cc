// SPDX-License-Identifier: Apache-2.0
#include "lib/package_backup.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "lib/process_runner.h"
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

std::string sha256Of(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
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

bool userAttributesWork(const fs::path& folder) {
  const fs::path probe = folder / ".probe";
  writeFile(probe, "");
  const bool works = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return works;
}

// Every backup works in a folder of its own, with a state folder of its own.
class PackageBackupTest : public testing::Test {
 protected:
  PackageBackupTest() {
    writeFile(package, original);
    fs::permissions(package, fs::perms(0640));
    makeOld(package);
  }

  // The package is a regular file with its original bytes, mode and time.
  void expectPackageAsItWas(const std::string& label, const fs::path& path) const {
    const struct stat status = statusOf(path);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << label;
    EXPECT_TRUE(readFile(path) == original) << label;
    EXPECT_EQ(status.st_mode & 07777, 0640u) << label;
    EXPECT_EQ(status.st_mtim.tv_sec, kOldTime) << label;
  }
  void expectPackageAsItWas(const std::string& label) const {
    expectPackageAsItWas(label, package);
  }

  // The copy holds the original bytes, with its record, as only the tool's
  // own copies are: the user's, mode 0600, one link.
  void expectWholeCopy(const fs::path& copy, const std::string& label) const {
    const struct stat status = statusOf(copy);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << label;
    EXPECT_TRUE(readFile(copy) == original) << label;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << label;
    EXPECT_EQ(status.st_uid, geteuid()) << label;
    EXPECT_EQ(status.st_nlink, 1u) << label;
    if (attributesWork) {
      EXPECT_EQ(attributeOf(copy, "user.dravelin.backup"), record) << label;
    }
  }

  const TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  const TemporaryFolder stateHome;
  const ScopedVariable stateVariable{"XDG_STATE_HOME", stateHome.path().string()};
  const fs::path stateFolder = stateHome.path() / "dravelin";
  const fs::path package = folder / "pkg.rpm";
  const std::string original = packageBytes();
  const std::string record = "1 " + std::to_string(original.size()) + " " + sha256Of(original);
  const std::string copyName = ".pkg.rpm.dravelin-backup";
  const bool attributesWork = userAttributesWork(folder);
};

TEST_F(PackageBackupTest, RestorePutsTheBytesBackIntoTheSameFile) {
  struct Change {
    const char* label;
    std::function<void(const fs::path&)> apply;
  };
  const Change changes[] = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 1000); }},
      {"grown", [](const fs::path& p) { writeFile(p, std::string(70000, 'g'), std::ios::app); }},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"rewritten at the same size",
       [](const fs::path& p) {
         std::fstream file(p, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(65530);
         file << "rewritten";
       }},
      {"mode changed", [](const fs::path& p) { fs::permissions(p, fs::perms(0600)); }},
  };
  const ino_t inode = statusOf(package).st_ino;
  for (const Change& change : changes) {
    {
      PackageBackup backup(package.string());
      change.apply(package);
      EXPECT_EQ(backup.restore(), std::nullopt) << change.label;
    }
    expectPackageAsItWas(change.label);
    EXPECT_EQ(statusOf(package).st_ino, inode) << change.label;
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"pkg.rpm"}) << change.label;
  }
}

// Whatever took the package's place is replaced, and nothing is written
// into it: the file at the path afterwards is the original one where a hard
// link still keeps it, else a new one.
TEST_F(PackageBackupTest, RestoreReplacesWhatTookThePackagesPlace) {
  writeFile(folder / "secret", "root only");
  fs::permissions(folder / "secret", fs::perms(0600));
  struct Change {
    const char* label;
    bool hardLinkKeepsOriginal;
    std::function<void(const fs::path&)> apply;
  };
  const Change changes[] = {
      {"a new file renamed over it", false, [](const fs::path& p) { renameOver(p); }},
      {"a link to another file swapped in", false,
       [](const fs::path& p) {
         fs::create_symlink("secret", p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       }},
      {"a FIFO", false,
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       }},
      {"removed", false, [](const fs::path& p) { fs::remove(p); }},
      {"renamed over, kept by a hard link", true, [](const fs::path& p) { renameOver(p); }},
      {"changed, then renamed over, kept by a hard link", true,
       [](const fs::path& p) {
         fs::resize_file(p, 10);
         renameOver(p);
       }},
  };
  for (const Change& change : changes) {
    writeFile(package, original);
    fs::permissions(package, fs::perms(0640));
    makeOld(package);
    const ino_t inode = statusOf(package).st_ino;
    if (change.hardLinkKeepsOriginal) fs::create_hard_link(package, folder / "kept.rpm");
    {
      PackageBackup backup(package.string());
      change.apply(package);
      EXPECT_EQ(backup.restore(), std::nullopt) << change.label;
    }
    expectPackageAsItWas(change.label);
    EXPECT_EQ(readFile(folder / "secret"), "root only") << change.label;
    EXPECT_EQ(statusOf(package).st_ino == inode, change.hardLinkKeepsOriginal) << change.label;
    std::set<std::string> names{"pkg.rpm", "secret"};
    if (change.hardLinkKeepsOriginal) {
      EXPECT_TRUE(readFile(folder / "kept.rpm") == original) << change.label;
      EXPECT_EQ(statusOf(folder / "kept.rpm").st_ino, inode) << change.label;
      names.insert("kept.rpm");
    }
    EXPECT_EQ(namesIn(folder), names) << change.label;
    fs::remove(folder / "kept.rpm");
  }
}

// A package named through a link is locked and copied where the file is, so
// that every path naming it finds the copy; the link stays a link.
TEST_F(PackageBackupTest, RestoreFollowsALinkToThePackage) {
  fs::create_directory(folder / "links");
  fs::create_symlink("../pkg.rpm", folder / "links" / "pkg.rpm");
  fs::create_symlink(folder / "links" / "pkg.rpm", folder / "links" / "again.rpm");
  const ino_t inode = statusOf(package).st_ino;
  {
    PackageBackup backup((folder / "links" / "again.rpm").string());
    EXPECT_EQ(backup.copyPath(), (folder / "links" / ".." / copyName).string());
    expectWholeCopy(folder / copyName, "through links");
    fs::resize_file(package, 3);
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  expectPackageAsItWas("through links");
  EXPECT_EQ(statusOf(package).st_ino, inode);
  EXPECT_TRUE(fs::is_symlink(folder / "links" / "pkg.rpm"));
  EXPECT_EQ(namesIn(folder / "links"), (std::set<std::string>{"again.rpm", "pkg.rpm"}));
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"links", "pkg.rpm"}));
}

// A signer that writes a new file and renames it over the path it was
// given replaces the user's link. Failed, the link comes back and the file
// it names keeps its bytes; successful, the new file takes the place of the
// file the link names, and the link comes back. Across file systems the new
// bytes are copied there.
TEST_F(PackageBackupTest, LinksStayLinks) {
  // /dev/shm is a file system of its own, where there is one.
  std::string shmPattern = "/dev/shm/dravelin-test-XXXXXX";
  const bool haveShm = mkdtemp(shmPattern.data()) != nullptr;
  const fs::path shm = shmPattern;
  struct Row {
    const char* label;
    bool acrossFileSystems;
    bool succeeds;
  };
  const Row rows[] = {
      {"failed", false, false},
      {"succeeded", false, true},
      {"failed, across file systems", true, false},
      {"succeeded, across file systems", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.acrossFileSystems && !haveShm) continue;
    const fs::path linkFolder = row.acrossFileSystems ? shm : folder;
    const fs::path link = linkFolder / "link.rpm";
    writeFile(package, original);
    fs::permissions(package, fs::perms(0640));
    makeOld(package);
    fs::remove(link);
    fs::create_symlink(package, link);
    {
      PackageBackup backup(link.string());
      EXPECT_EQ(backup.copyPath(), folder.string() + "/" + copyName);
      renameOver(link, "signed bytes");
      ASSERT_FALSE(fs::is_symlink(link));
      if (row.succeeds) {
        backup.commit();
      } else {
        EXPECT_EQ(backup.restore(), std::nullopt);
      }
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), package);
    if (row.succeeds) {
      EXPECT_EQ(readFile(package), "signed bytes");
    } else {
      expectPackageAsItWas(row.label);
    }
    const std::set<std::string> names = row.acrossFileSystems
                                            ? std::set<std::string>{"link.rpm"}
                                            : std::set<std::string>{"link.rpm", "pkg.rpm"};
    EXPECT_EQ(namesIn(linkFolder), names);
    EXPECT_EQ(namesIn(folder).count(copyName), 0u);
    fs::remove(link);
  }
  if (haveShm) fs::remove_all(shm);
}

TEST_F(PackageBackupTest, AnUnchangedPackageIsNotWrittenAgain) {
  const struct stat before = statusOf(package);
  {
    PackageBackup backup(package.string());
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  const struct stat after = statusOf(package);
  EXPECT_EQ(after.st_mtim.tv_sec, kOldTime);
  // Not even its metadata was touched.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(namesIn(folder), std::set<std::string>{"pkg.rpm"});
}

TEST_F(PackageBackupTest, TheCopyIsAHiddenFileBesideThePackageUntilDiscarded) {
  const std::string longName(240, 'n');
  writeFile(folder / longName, original);
  writeFile(folder / "-x.rpm", original);
  for (const fs::path& path : {folder / longName, folder / "-x.rpm"}) makeOld(path);
  const FileDescriptor byDescriptor(open(package.c_str(), O_RDWR | O_CLOEXEC));
  struct Case {
    std::string path;
    std::string copy;
  };
  const ScopedDirectory inFolder(folder);
  const Case cases[] = {
      {package.string(), folder.string() + "/" + copyName},
      {"pkg.rpm", copyName},
      {"-x.rpm", ".-x.rpm.dravelin-backup"},
      {"./pkg.rpm", "./" + copyName},
      // A descriptor's link goes to the path of its file.
      {"/proc/self/fd/" + std::to_string(byDescriptor.get()), folder.string() + "/" + copyName},
      // Cut, with a hash of the whole name.
      {longName, "." + longName.substr(0, 183) + "-0c441b636731dbd5.dravelin-backup"},
  };
  for (const Case& c : cases) {
    PackageBackup backup(c.path);
    const std::string copy = backup.copyPath();
    EXPECT_EQ(copy, c.copy);
    expectWholeCopy(copy, c.path);
    // Put back by hand, it keeps the package's time.
    EXPECT_EQ(statusOf(copy).st_mtim.tv_sec, kOldTime) << copy;
    backup.discard();
    EXPECT_FALSE(fs::exists(copy)) << copy;
  }
  EXPECT_FALSE(fs::exists(stateFolder));
}

// A successful sign leaves the package as the signer made it, and no copy.
TEST_F(PackageBackupTest, CommitKeepsWhatTheSignerMade) {
  struct Change {
    const char* label;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"written in place", [&] { writeFile(package, "signed in place", std::ios::app); }},
      {"renamed over", [&] { renameOver(package, "signed by renaming"); }},
  };
  for (const Change& change : changes) {
    writeFile(package, original);
    std::string signedBytes;
    {
      PackageBackup backup(package.string());
      change.apply();
      signedBytes = readFile(package);
      backup.commit();
      EXPECT_EQ(namesIn(folder), std::set<std::string>{"pkg.rpm"}) << change.label;
    }
    EXPECT_EQ(readFile(package), signedBytes) << change.label;
    EXPECT_NE(signedBytes, original) << change.label;
  }
}

// One backup of a package at a time, by any path that names it: the second
// is refused before it copies anything.
TEST_F(PackageBackupTest, ASecondBackupOfThePackageIsRefused) {
  fs::create_directory(folder / "other");
  fs::create_symlink(package, folder / "other" / "link.rpm");
  fs::create_hard_link(package, folder / "other" / "hard.rpm");
  fs::create_hard_link(package, folder / "hard.rpm");
  writeFile(folder / "neighbour.rpm", "another package");
  const ScopedDirectory inFolder(folder);
  struct Case {
    const char* label;
    std::string path;
    // Done while the first backup is held.
    std::function<void()> meanwhile = [] {};
  };
  const Case cases[] = {
      {"the same path", package.string()},
      {"a relative path", "./pkg.rpm"},
      {"a link in another folder", "other/link.rpm"},
      {"a hard link in another folder", "other/hard.rpm"},
      {"a hard link beside it", "hard.rpm"},
      // The copy's name holds the lock that the new file lacks.
      {"the same path after a new file was renamed over it", "pkg.rpm",
       [&] { renameOver(package); }},
      {"a link after a new file was renamed over the package", "other/link.rpm",
       [&] { renameOver(package); }},
  };
  for (const Case& c : cases) {
    writeFile(package, original);
    fs::remove("hard.rpm");
    fs::create_hard_link(package, "hard.rpm");
    fs::remove("other/hard.rpm");
    fs::create_hard_link(package, "other/hard.rpm");
    PackageBackup first(package.string());
    c.meanwhile();
    const std::set<std::string> names = namesIn(folder);
    const auto failure = failureOf<FileFailure>([&] { PackageBackup{c.path}; });
    ASSERT_TRUE(failure) << c.label;
    EXPECT_EQ(failure->textForm(),
              "FileSystemException: Another sign of this RPM file is in progress, path = '" +
                  c.path + "'")
        << c.label;
    EXPECT_EQ(namesIn(folder), names) << c.label;
    EXPECT_TRUE(readFile(copyName) == original) << c.label;
    // Another package in the folder is free all along.
    PackageBackup neighbour("neighbour.rpm");
  }
  // Free again once the first is done.
  PackageBackup again(package.string());
  EXPECT_EQ(again.copyPath(), package.parent_path().string() + "/" + copyName);
}

// The run's own copy goes to the state folder when the package's folder
// takes no file, or when something that is not the tool's has the copy's
// name there, which is left as it is and stops nothing. Its name there
// follows the package's file, whichever path names it.
TEST_F(PackageBackupTest, TheCopyGoesToTheStateFolderWhenItCannotGoBesideThePackage) {
  fs::create_directory(folder / "spelt");
  fs::create_symlink(folder, folder / "spelt" / "again");
  const struct stat folderStatus = statusOf(folder);
  const RunResult fileSystem =
      ProcessRunner().runCommand("/usr/bin/stat", {"-f", "-c", "%i", folder.string()});
  std::string fileSystemId(fileSystem.standardOutput);
  fileSystemId.pop_back();
  const std::string stateCopy = stateFolder.string() + "/" + fileSystemId + "-" +
                                std::to_string(folderStatus.st_ino) + "-pkg.rpm.dravelin-backup";
  const fs::path beside = folder / copyName;
  writeFile(folder / "other", "other bytes");
  struct Case {
    const char* label;
    std::function<void()> plant;
    bool folderTakesNoFile;
  };
  const Case cases[] = {
      {"a folder that takes no file", [] {}, true},
      {"a FIFO at the name", [&] { ASSERT_EQ(mkfifo(beside.c_str(), 0600), 0); }, false},
      {"a link at the name", [&] { fs::create_symlink(folder / "other", beside); }, false},
      {"a file of mode 0644 at the name",
       [&] {
         writeFile(beside, original);
         fs::permissions(beside, fs::perms(0644));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(beside);
    c.plant();
    const std::set<std::string> names = namesIn(folder);
    for (const std::string& path :
         {package.string(), (folder / "spelt" / "again" / "pkg.rpm").string()}) {
      std::optional<FolderThatTakesNoFile> closed;
      if (c.folderTakesNoFile) {
        closed.emplace(folder);
        if (!closed->reason().empty()) GTEST_SKIP() << closed->reason();
      }
      {
        PackageBackup backup(path);
        EXPECT_EQ(backup.copyPath(), stateCopy) << path;
        expectWholeCopy(stateCopy, path);
        EXPECT_EQ(statusOf(stateFolder).st_mode & 07777, 0700u);
        fs::resize_file(package, 10);
        EXPECT_EQ(backup.restore(), std::nullopt) << path;
      }
      expectPackageAsItWas(path);
      EXPECT_TRUE(namesIn(stateFolder).empty()) << path;
    }
    EXPECT_EQ(namesIn(folder), names);
  }
  // Nothing in the state folder stops a sign either.
  fs::remove(beside);
  fs::remove(stateFolder);
  fs::create_symlink(folder / "other", stateFolder);
  {
    const FolderThatTakesNoFile closed(folder);
    if (!closed.reason().empty()) GTEST_SKIP() << closed.reason();
    const auto failure = failureOf<FileFailure>([&] { PackageBackup{package.string()}; });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->textForm(),
              "FileSystemException: Cannot keep a copy of the RPM file in its folder or in " +
                  stateFolder.string() + ", path = '" + package.string() +
                  "' (OS Error: Not a directory, errno = 20)");
  }
}

TEST_F(PackageBackupTest, NoCopyAnywhereFailsBeforeAnythingChanges) {
  writeFile(stateHome.path() / "a-file", "");
  fs::create_directory(stateHome.path() / "open");
  fs::create_directory(stateHome.path() / "open" / "dravelin");
  fs::permissions(stateHome.path() / "open" / "dravelin", fs::perms(0755));
  struct Case {
    fs::path stateHome;
    std::string error;
  };
  const Case cases[] = {
      {stateHome.path() / "a-file", "OS Error: Not a directory, errno = 20"},
      {stateHome.path() / "open", "OS Error: Not a private folder of this account"},
  };
  const FolderThatTakesNoFile closed(folder);
  if (!closed.reason().empty()) GTEST_SKIP() << closed.reason();
  for (const Case& c : cases) {
    const ScopedVariable xdg("XDG_STATE_HOME", c.stateHome.string());
    const auto failure = failureOf<FileFailure>([&] { PackageBackup{package.string()}; });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->textForm(),
              "FileSystemException: Cannot keep a copy of the RPM file in its folder or in " +
                  (c.stateHome / "dravelin").string() + ", path = '" + package.string() + "' (" +
                  c.error + ")");
  }
  expectPackageAsItWas("no copy");
  EXPECT_EQ(namesIn(folder), std::set<std::string>{"pkg.rpm"});
  EXPECT_TRUE(namesIn(stateHome.path() / "open" / "dravelin").empty());
}

// A file under /proc tells the size 0, and copy_file_range copies nothing
// from it: its bytes are copied all the same, and found unchanged.
TEST_F(PackageBackupTest, AFileThatTellsNoSizeIsCopiedWholeAndLeftAlone) {
  {
    PackageBackup backup("/proc/version");
    const std::string copied = readFile(backup.copyPath());
    EXPECT_TRUE(backup.copyPath().starts_with(stateFolder.string() + "/")) << backup.copyPath();
    EXPECT_FALSE(copied.empty());
    EXPECT_EQ(copied, readFile("/proc/version"));
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  EXPECT_TRUE(namesIn(stateFolder).empty());
}

// A sparse package gets a sparse copy, and a new file that takes its place
// in a restore is sparse too.
TEST_F(PackageBackupTest, HolesStayHoles) {
  constexpr off_t kSize = off_t{64} * 1024 * 1024;
  writeSparseFile(package, kSize, {{0, "head"}, {kSize / 2, "middle"}, {kSize - 4, "tail"}});
  const std::string bytes = readFile(package);
  const off_t allocated = allocatedBytes(package);
  ASSERT_LT(allocated, 1024 * 1024) << "the file system keeps no holes";
  {
    PackageBackup backup(package.string());
    // Its record may take a block of its own.
    EXPECT_LT(allocatedBytes(backup.copyPath()), 1024 * 1024);
    renameOver(package);
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  EXPECT_TRUE(readFile(package) == bytes);
  EXPECT_LE(allocatedBytes(package), allocated);
}

// A new file that takes the package's place in a restore gets back the
// package's extended attributes, as far as the tool may set them.
TEST_F(PackageBackupTest, ExtendedAttributesComeBack) {
  if (!attributesWork) GTEST_SKIP() << "no user attributes here";
  struct Attribute {
    std::string name;
    std::string value;
  };
  // An ACL that lets another account read: user::rw- user:65534:r-- group::r-- mask::r-- other::---
  const unsigned char acl[] = {2,    0, 0, 0,                           // version
                               1,    0, 6, 0, 0xff, 0xff, 0xff, 0xff,   // user::rw-
                               2,    0, 4, 0, 0xfe, 0xff, 0,    0,      // user:65534:r--
                               4,    0, 4, 0, 0xff, 0xff, 0xff, 0xff,   // group::r--
                               0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,   // mask::r--
                               0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};  // other::---
  // CAP_NET_BIND_SERVICE permitted: the layout of VFS_CAP_REVISION_2.
  const unsigned char capability[] = {0, 0, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Attribute attributes[] = {
      {"user.origin", "built here"},
      {"user.binary", std::string("\0\x01\xff", 3)},
      {"system.posix_acl_access", std::string(std::begin(acl), std::end(acl))},
      {"security.capability", std::string(std::begin(capability), std::end(capability))},
  };
  std::vector<std::pair<std::string, std::string>> set;
  for (const Attribute& attribute : attributes) {
    if (setxattr(package.c_str(), attribute.name.c_str(), attribute.value.data(),
                 attribute.value.size(), 0) == 0) {
      // As the file system keeps it, which may differ from what was given.
      set.emplace_back(attribute.name, *attributeOf(package, attribute.name));
    }
  }
  fs::permissions(package, fs::perms(0640));
  const mode_t mode = statusOf(package).st_mode;
  for (const bool keptByHardLink : {false, true}) {
    SCOPED_TRACE(keptByHardLink ? "kept by a hard link" : "gone");
    if (keptByHardLink) fs::create_hard_link(package, folder / "kept.rpm");
    {
      PackageBackup backup(package.string());
      fs::resize_file(package, 5);
      renameOver(package);
      EXPECT_EQ(backup.restore(), std::nullopt);
    }
    for (const auto& [name, value] : set) EXPECT_EQ(attributeOf(package, name), value) << name;
    EXPECT_EQ(statusOf(package).st_mode, mode);
    EXPECT_TRUE(readFile(package) == original);
    fs::remove(folder / "kept.rpm");
  }
  EXPECT_GE(set.size(), 2u) << "not even the user attributes were kept";
}

// The restore trusts the copy it holds open, never what has its name by
// then: whatever that is stays as it is.
TEST_F(PackageBackupTest, TheRestoreUsesTheCopyItHoldsNotItsName) {
  writeFile(folder / "secret", "root only");
  const fs::path copy = folder / copyName;
  struct Change {
    const char* label;
    std::function<void()> apply;
    std::optional<std::string> atCopysName;  // its bytes afterwards, or nothing there
  };
  const Change changes[] = {
      {"a file renamed over the copy",
       [&] {
         writeFile(folder / "x", "NOT YOUR BYTES");
         fs::rename(folder / "x", copy);
       },
       "NOT YOUR BYTES"},
      {"a link to a secret in the copy's place",
       [&] {
         fs::remove(copy);
         fs::create_symlink(folder / "secret", copy);
       },
       "root only"},
      {"the copy removed", [&] { fs::remove(copy); }, std::nullopt},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    writeFile(package, original);
    fs::permissions(package, fs::perms(0640));
    makeOld(package);
    {
      PackageBackup backup(package.string());
      renameOver(package, "signed");
      change.apply();
      EXPECT_EQ(backup.restore(), std::nullopt);
    }
    expectPackageAsItWas(change.label);
    EXPECT_EQ(readFile(folder / "secret"), "root only");
    EXPECT_EQ(bytesAt(copy), change.atCopysName);
    fs::remove(copy);
  }
}

// A copy that no longer holds what it recorded is never put back: the
// failure says so and both files stay as they are.
TEST_F(PackageBackupTest, ACopyThatChangedIsNotPutBack) {
  const fs::path copy = folder / copyName;
  {
    PackageBackup backup(package.string());
    writeFile(package, "SIG\n", std::ios::app);
    writeFile(copy, "SIG\n", std::ios::app);
    const std::optional<RestoreFailure> failure = backup.restore();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, RestoreFailure::Kind::CopyChanged);
    EXPECT_EQ(failure->copyPath, copy.string());
    EXPECT_EQ(failure->note(), "The package's original bytes were not put back: the copy kept in " +
                                   copy.string() + " no longer holds them (it holds " +
                                   std::to_string(original.size() + 4) + " bytes, not the " +
                                   std::to_string(original.size()) +
                                   " it recorded); the package and the copy are left as they are");
  }
  EXPECT_TRUE(readFile(package) == original + "SIG\n");
  EXPECT_TRUE(readFile(copy) == original + "SIG\n");
}

TEST_F(PackageBackupTest, RestoreThatFailsKeepsTheCopy) {
  struct Case {
    const char* label;
    bool hardLinkKeepsOriginal;
  };
  // A folder in the package's place cannot be renamed over, whether the
  // original file or a new one would take it.
  for (const Case c : {Case{"original gone", false}, Case{"kept by a hard link", true}}) {
    writeFile(package, original);
    if (c.hardLinkKeepsOriginal) fs::create_hard_link(package, folder / "kept.rpm");
    std::string copy;
    {
      PackageBackup backup(package.string());
      copy = backup.copyPath();
      fs::remove(package);
      fs::create_directory(package);
      writeFile(package / "inside", "x");
      const std::optional<RestoreFailure> failure = backup.restore();
      ASSERT_TRUE(failure) << c.label;
      EXPECT_EQ(failure->kind, RestoreFailure::Kind::NotPutBack);
      EXPECT_EQ(failure->reason, "OS Error: Is a directory, errno = 21") << c.label;
      EXPECT_EQ(failure->note(),
                "The package's original bytes could not be put back (OS Error: Is a directory, "
                "errno = 21) and are kept in " +
                    copy);
    }
    expectWholeCopy(copy, c.label);
    std::set<std::string> names{"pkg.rpm", copyName};
    if (c.hardLinkKeepsOriginal) names.insert("kept.rpm");
    EXPECT_EQ(namesIn(folder), names) << c.label;
    // The kept copy stops the next backup until it is dealt with.
    fs::remove_all(package);
    writeFile(package, "whatever took its place");
    EXPECT_TRUE(failureOf<NotedFailure>([&] { PackageBackup{package.string()}; })) << c.label;
    fs::remove(copy);
    fs::remove(folder / "kept.rpm");
  }
}

// When the bytes cannot go back and the copy's name is gone or taken, the
// copy it holds is named again, whole, where the note says: under its own
// name, or in the state folder when something else has that.
TEST_F(PackageBackupTest, ACopyThatCannotGoBackIsNamedAgainWhereTheNoteSays) {
  const fs::path beside = folder / copyName;
  struct Change {
    const char* label;
    std::function<void()> apply;
    bool inStateFolder;
  };
  const Change changes[] = {
      {"its name removed", [&] { fs::remove(beside); }, false},
      {"its name taken",
       [&] {
         fs::remove(beside);
         writeFile(beside, "NOT YOUR BYTES");
       },
       true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    writeFile(package, original);
    std::string copy;
    {
      PackageBackup backup(package.string());
      fs::remove(package);
      fs::create_directory(package);
      change.apply();
      const std::optional<RestoreFailure> failure = backup.restore();
      ASSERT_TRUE(failure);
      copy = failure->copyPath;
      EXPECT_EQ(copy, backup.copyPath());
    }
    EXPECT_EQ(copy.starts_with(stateFolder.string() + "/"), change.inStateFolder) << copy;
    EXPECT_EQ(copy == beside.string(), !change.inStateFolder) << copy;
    expectWholeCopy(copy, change.label);
    fs::remove(copy);
    fs::remove(beside);
    fs::remove(package);
  }
}

// A run that no handler could end leaves its copy; the next backup of the
// package refuses, names the copy and says what to do with it, by what the
// copy holds.
class LeftCopyTest : public PackageBackupTest {
 protected:
  // A backup made in a child process that ends without cleaning up, as a
  // killed tool does.
  static void backUpAndDie(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
      try {
        const PackageBackup backup(path);
        std::_Exit(0);
      } catch (...) {
        std::_Exit(2);
      }
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  static std::string refusal(const std::string& path) {
    return "FileSystemException: An earlier sign of this RPM file was interrupted and left a "
           "copy of its original bytes, path = '" +
           path + "'";
  }
};

TEST_F(LeftCopyTest, AWholeCopyIsAdvisedBackWhenThePackageDiffers) {
  const fs::path oddFolder = folder / "odd";
  fs::create_directory(oddFolder);
  const std::string oddName = "it's a\nb\xff.rpm";
  fs::create_directory(folder / "closed");
  const fs::path closedPackage = folder / "closed" / "pkg.rpm";
  const std::string inState = stateFolder.string() + "/" + [&] {
    const RunResult id =
        ProcessRunner().runCommand("/usr/bin/stat", {"-f", "-c", "%i", folder.string()});
    std::string text(id.standardOutput);
    text.pop_back();
    return text + "-" + std::to_string(statusOf(folder / "closed").st_ino) +
           "-pkg.rpm.dravelin-backup";
  }();
  struct Case {
    const char* label;
    std::string path;
    std::string copy;
    std::string copyWord;
    std::string pathWord;
    bool folderTakesNoFile = false;
  };
  const std::string besidePackage = folder.string() + "/" + copyName;
  const std::string oddPath = (oddFolder / oddName).string();
  const std::string oddCopy = oddFolder.string() + "/." + oddName + ".dravelin-backup";
  const Case cases[] = {
      {"beside the package", package.string(), besidePackage, besidePackage, package.string()},
      {"in the state folder", closedPackage.string(), inState, inState, closedPackage.string(),
       true},
      {"an odd name", oddPath, oddCopy,
       "$'" + oddFolder.string() + "/.it\\'s a\\nb\\xff.rpm.dravelin-backup'",
       "$'" + oddPath.substr(0, oddPath.size() - oddName.size()) + "it\\'s a\\nb\\xff.rpm'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(c.path, original);
    {
      std::optional<FolderThatTakesNoFile> closed;
      if (c.folderTakesNoFile) {
        closed.emplace(fs::path(c.path).parent_path());
        if (!closed->reason().empty()) continue;
      }
      backUpAndDie(c.path);
      // Half-written by the SDK program that went on.
      fs::resize_file(c.path, 100);
      const auto failure = failureOf<NotedFailure>([&] { PackageBackup{c.path}; });
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->failureText, refusal(c.path));
      EXPECT_EQ(failure->note, "The copy is " + c.copyWord + ". Put it back with: cp -- " +
                                   c.copyWord + " " + c.pathWord + " && rm -- " + c.copyWord +
                                   "; or, if the package is sound, drop it with: rm -- " +
                                   c.copyWord);
      EXPECT_EQ(readFile(c.path).size(), 100u);
      expectWholeCopy(c.copy, c.label);

      // The advice works as written.
      const std::string advice = failure->note.substr(failure->note.find("cp -- "));
      const std::string putBack = advice.substr(0, advice.find(';'));
      const RunResult result = ProcessRunner().runCommand("/bin/bash", {"-c", putBack});
      EXPECT_EQ(result.exitCode, 0) << putBack << ": " << result.standardError;
    }
    EXPECT_TRUE(readFile(c.path) == original);
    EXPECT_FALSE(fs::exists(c.copy));
    // And the package can be backed up again.
    PackageBackup again(c.path);
  }
}

// The same first line for every copy of the tool's; the advice by what it
// holds. Only the package and the copy's record are read; neither changes.
TEST_F(LeftCopyTest, TheAdviceFollowsWhatTheCopyHolds) {
  if (!attributesWork) GTEST_SKIP() << "no user attributes here";
  const std::string copy = folder.string() + "/" + copyName;
  const std::string checkBoth =
      ", so it may not hold the package's original bytes. Neither put it back nor sign the "
      "package until both are checked; they are left as they are";
  struct Case {
    const char* label;
    std::function<void()> change;
    std::string note;
  };
  const Case cases[] = {
      {"the package unchanged", [] {},
       "The copy is " + copy +
           " and holds the same bytes as the package: the earlier sign changed nothing. Drop it "
           "with: rm -- " +
           copy},
      {"the copy grown", [&] { writeFile(copy, "SIG\n", std::ios::app); },
       "The copy is " + copy + ", but it holds " + std::to_string(original.size() + 4) +
           " bytes, not the " + std::to_string(original.size()) + " it recorded" + checkBoth},
      {"the copy changed",
       [&] {
         std::fstream file(copy, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(70000);
         file << "x";
       },
       "The copy is " + copy + ", but it holds bytes that do not match the checksum it recorded" +
           checkBoth},
      {"its record gone", [&] { ASSERT_EQ(removexattr(copy.c_str(), "user.dravelin.backup"), 0); },
       "The copy is " + copy + ", but it carries no record of its size and checksum" + checkBoth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(package, original);
    backUpAndDie(package.string());
    c.change();
    const std::string copyBytes = readFile(copy);
    const auto failure = failureOf<NotedFailure>([&] { PackageBackup{package.string()}; });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->failureText, refusal(package.string()));
    EXPECT_EQ(failure->note, c.note);
    EXPECT_TRUE(readFile(package) == original);
    EXPECT_TRUE(readFile(copy) == copyBytes);
    fs::remove(copy);
  }
}

// Only a package that the user may not write shows these. As root, the
// backup and the restore run in a child process that has given up root,
// while the test, still root, changes the package between the two.
TEST_F(PackageBackupTest, APackageThatCannotBeWrittenIsPutBackOnlyIfChanged) {
  const bool root = getuid() == 0;
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(stateHome.path(), fs::perms(0755));
  if (root) {
    ASSERT_EQ(chown(stateHome.path().c_str(), 65534, 65534), 0);
  }
  fs::permissions(package, fs::perms(root ? 0644 : 0444));
  for (const bool change : {false, true}) {
    int ready[2];
    int go[2];
    int report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
      if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        std::_Exit(3);
      }
      std::string text;
      try {
        PackageBackup backup(package.string());
        char byte = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) std::_Exit(4);
        const std::optional<RestoreFailure> failure = backup.restore();
        text = failure ? failure->reason : "restored";
      } catch (const Failure& failure) {
        text = failure.textForm();
      }
      std::_Exit(::write(report[1], text.data(), text.size()) < 0 ? 5 : 0);
    }
    ASSERT_GT(child, 0);
    close(ready[1]);
    close(go[0]);
    close(report[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child made no backup";
    if (change) {
      fs::permissions(package, fs::perms(0644));
      fs::resize_file(package, 5);
      if (!root) fs::permissions(package, fs::perms(0444));
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    std::string text(200, '\0');
    const ssize_t n = ::read(report[0], text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, change ? "OS Error: Permission denied, errno = 13" : "restored");
    for (const int fd : {ready[0], go[1], report[0]}) close(fd);
    if (fs::exists(stateFolder)) {
      for (const auto& name : namesIn(stateFolder)) fs::remove(stateFolder / name);
    }
  }
}

}  // namespace
}  // namespace dravelin
