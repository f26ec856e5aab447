// SPDX-License-Identifier: Apache-2.0
#include "lib/package_backup.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "tests/test_support.h"

namespace dravelin {
namespace {

namespace fs = std::filesystem;

// More than one buffer's worth, and not a whole number of blocks.
std::string packageBytes() {
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * 65536 + 123; ++i) bytes += static_cast<char>(i * 7 % 251);
  return bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, const std::string& bytes, std::ios::openmode mode = {}) {
  std::ofstream(path, std::ios::binary | mode) << bytes;
}

struct stat statusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Sets TMPDIR for the life of the object.
class ScopedTemporaryFolder {
 public:
  explicit ScopedTemporaryFolder(const fs::path& folder) {
    if (const char* old = getenv("TMPDIR")) saved = old;
    setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTemporaryFolder() {
    if (saved) {
      setenv("TMPDIR", saved->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ScopedTemporaryFolder(const ScopedTemporaryFolder&) = delete;
  ScopedTemporaryFolder& operator=(const ScopedTemporaryFolder&) = delete;

 private:
  std::optional<std::string> saved;
};

class PackageBackupTest : public testing::Test {
 protected:
  PackageBackupTest() {
    write(package, original);
    fs::permissions(package, fs::perms(0640));
  }

  const TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  const fs::path package = folder / "pkg.rpm";
  const std::string original = packageBytes();
};

TEST_F(PackageBackupTest, RestorePutsTheBytesBackIntoTheSameFile) {
  struct Change {
    const char* label;
    std::function<void(const fs::path&)> apply;
  };
  const Change changes[] = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 1000); }},
      {"grown", [](const fs::path& p) { write(p, std::string(70000, 'g'), std::ios::app); }},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"rewritten at the same size",
       [](const fs::path& p) {
         std::fstream file(p, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(65530);
         file << "rewritten";
       }},
  };
  const ino_t inode = statusOf(package).st_ino;
  for (const Change& change : changes) {
    {
      PackageBackup backup(package.string());
      change.apply(package);
      ASSERT_TRUE(read(package) != original) << change.label;
      EXPECT_EQ(backup.restore(), std::nullopt) << change.label;
    }
    EXPECT_TRUE(read(package) == original) << change.label;
    const struct stat status = statusOf(package);
    EXPECT_EQ(status.st_ino, inode) << change.label;
    EXPECT_EQ(status.st_mode & 07777, 0640u) << change.label;
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"pkg.rpm"}) << change.label;
  }
}

// A signer that writes a new file and renames it over the package: the
// bytes go into the file now at the path.
TEST_F(PackageBackupTest, RestoreWritesIntoAFileThatReplacedThePackage) {
  PackageBackup backup(package.string());
  write(folder / "new", "signed by renaming");
  fs::rename(folder / "new", package);
  const ino_t replacement = statusOf(package).st_ino;
  EXPECT_EQ(backup.restore(), std::nullopt);
  EXPECT_TRUE(read(package) == original);
  EXPECT_EQ(statusOf(package).st_ino, replacement);
}

// A package named through a link is copied beside the link and put back
// into the file it points to; the link stays a link.
TEST_F(PackageBackupTest, RestoreFollowsALinkToThePackage) {
  fs::create_directory(folder / "links");
  fs::create_symlink(package, folder / "links" / "pkg.rpm");
  const ino_t inode = statusOf(package).st_ino;
  {
    PackageBackup backup((folder / "links" / "pkg.rpm").string());
    EXPECT_TRUE(backup.copyPath().starts_with((folder / "links" / ".pkg.rpm.dravelin-").string()));
    fs::resize_file(package, 3);
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  EXPECT_TRUE(read(package) == original);
  EXPECT_EQ(statusOf(package).st_ino, inode);
  EXPECT_TRUE(fs::is_symlink(folder / "links" / "pkg.rpm"));
  EXPECT_EQ(namesIn(folder / "links"), std::set<std::string>{"pkg.rpm"});
}

TEST_F(PackageBackupTest, AnUnchangedPackageIsNotWrittenAgain) {
  const timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, package.c_str(), old, 0), 0);
  {
    PackageBackup backup(package.string());
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  EXPECT_EQ(statusOf(package).st_mtim.tv_sec, 1000000);
  EXPECT_EQ(namesIn(folder), std::set<std::string>{"pkg.rpm"});
}

TEST_F(PackageBackupTest, TheCopyIsAHiddenFileBesideThePackageUntilDiscarded) {
  const std::string longName(240, 'n');
  write(folder / longName, original);
  write(folder / "-x.rpm", original);
  struct Case {
    std::string path;
    std::string copyPrefix;
  };
  const ScopedDirectory inFolder(folder);
  const Case cases[] = {
      {package.string(), folder.string() + "/.pkg.rpm.dravelin-"},
      {"pkg.rpm", ".pkg.rpm.dravelin-"},
      {"-x.rpm", ".-x.rpm.dravelin-"},
      {"./pkg.rpm", "./.pkg.rpm.dravelin-"},
      {longName, "." + longName.substr(0, 200) + ".dravelin-"},
  };
  for (const Case& c : cases) {
    PackageBackup backup(c.path);
    const std::string copy = backup.copyPath();
    EXPECT_TRUE(copy.starts_with(c.copyPrefix)) << copy;
    EXPECT_EQ(copy.size(), c.copyPrefix.size() + 6) << copy;
    EXPECT_TRUE(read(copy) == original) << copy;
    EXPECT_EQ(statusOf(copy).st_mode & 0777, 0600u) << copy;
    backup.discard();
    EXPECT_FALSE(fs::exists(copy)) << copy;
  }
}

// /proc/self/fd/N names a regular file in a folder that takes no new file.
class BackupOutsideThePackageFolderTest : public PackageBackupTest {
 protected:
  std::string packageByDescriptor() const {
    return "/proc/self/fd/" + std::to_string(descriptor.get());
  }

  const FileDescriptor descriptor{open(package.c_str(), O_RDWR | O_CLOEXEC)};
  const fs::path temporaryFolder = folder / "tmp";
};

TEST_F(BackupOutsideThePackageFolderTest, TheCopyGoesToTheTemporaryFolder) {
  fs::create_directory(temporaryFolder);
  const ScopedTemporaryFolder tmpdir(temporaryFolder);
  {
    PackageBackup backup(packageByDescriptor());
    EXPECT_TRUE(backup.copyPath().starts_with(temporaryFolder.string() + "/."))
        << backup.copyPath();
    EXPECT_EQ(namesIn(temporaryFolder).size(), 1u);
    fs::resize_file(package, 10);
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  EXPECT_TRUE(read(package) == original);
  EXPECT_TRUE(namesIn(temporaryFolder).empty());
}

TEST_F(BackupOutsideThePackageFolderTest, NoCopyAnywhereFailsBeforeAnythingChanges) {
  write(folder / "a-file", "");
  struct Case {
    fs::path temporaryFolder;
    std::string error;
  };
  const Case cases[] = {
      {temporaryFolder, "OS Error: No such file or directory, errno = 2"},
      {folder / "a-file", "OS Error: Not a directory, errno = 20"},
  };
  for (const Case& c : cases) {
    const ScopedTemporaryFolder tmpdir(c.temporaryFolder);
    const auto failure = failureOf<FileFailure>([&] { PackageBackup{packageByDescriptor()}; });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->textForm(),
              "FileSystemException: Cannot keep a copy of the RPM file in its folder or in " +
                  c.temporaryFolder.string() + ", path = '" + packageByDescriptor() + "' (" +
                  c.error + ")");
  }
  EXPECT_TRUE(read(package) == original);
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"a-file", "pkg.rpm"}));
}

TEST_F(PackageBackupTest, RestoreThatFailsKeepsTheCopy) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> replace;
    std::string error;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "OS Error: Is a directory, errno = 21"},
      // Opening it must not wait for a writer.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "OS Error: Not a regular file"},
      {"nothing", [](const fs::path&) {}, "OS Error: No such file or directory, errno = 2"},
  };
  for (const Case& c : cases) {
    write(package, original);
    std::string copy;
    {
      PackageBackup backup(package.string());
      copy = backup.copyPath();
      fs::remove(package);
      c.replace(package);
      const std::optional<OsError> error = backup.restore();
      ASSERT_TRUE(error) << c.label;
      EXPECT_EQ(error->textForm(), c.error) << c.label;
    }
    EXPECT_TRUE(read(copy) == original) << c.label;
    fs::remove(copy);
    fs::remove(package);
  }
}

// Only a package that the user may not write shows these: as root, a child
// process gives up root first.
TEST_F(PackageBackupTest, APackageThatCannotBeWrittenIsPutBackOnlyIfChanged) {
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(package, fs::perms(0644));
  auto restoreAsUser = [](PackageBackup& backup) {
    if (getuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      std::cerr << "cannot give up root";
      std::_Exit(1);
    }
    const std::optional<OsError> error = backup.restore();
    std::cerr << (error ? error->textForm() : "restored");
    std::_Exit(0);
  };
  if (getuid() != 0) fs::permissions(package, fs::perms(0444));

  PackageBackup unchanged(package.string());
  EXPECT_EXIT(restoreAsUser(unchanged), testing::ExitedWithCode(0), "^restored$");

  PackageBackup changed(package.string());
  fs::permissions(package, fs::perms(0644));
  fs::resize_file(package, 5);
  if (getuid() != 0) fs::permissions(package, fs::perms(0444));
  EXPECT_EXIT(restoreAsUser(changed), testing::ExitedWithCode(0),
              "^OS Error: Permission denied, errno = 13$");
}

}  // namespace
}  // namespace dravelin
