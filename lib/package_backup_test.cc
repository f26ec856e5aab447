// SPDX-License-Identifier: Apache-2.0
#include "lib/package_backup.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "lib/process_runner.h"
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

// A new file with other bytes renamed over `path`, as rpmsign writes.
void renameOver(const fs::path& path, const std::string& bytes = "signed by renaming") {
  const fs::path next = path.string() + ".new";
  write(next, bytes);
  fs::permissions(next, fs::perms(0600));
  fs::rename(next, path);
}

constexpr time_t kOldTime = 1000000;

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
    const timespec old[2] = {{kOldTime, 0}, {kOldTime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, package.c_str(), old, 0), 0);
  }

  // The package is a regular file with its original bytes, mode and time.
  void expectPackageAsItWas(const std::string& label) const {
    const struct stat status = statusOf(package);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << label;
    EXPECT_TRUE(read(package) == original) << label;
    EXPECT_EQ(status.st_mode & 07777, 0640u) << label;
    EXPECT_EQ(status.st_mtim.tv_sec, kOldTime) << label;
  }

  const TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  const fs::path package = folder / "pkg.rpm";
  const std::string original = packageBytes();
  const std::string copyName = ".pkg.rpm.dravelin-backup";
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
  write(folder / "secret", "root only");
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
    write(package, original);
    fs::permissions(package, fs::perms(0640));
    const timespec old[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, package.c_str(), old, 0), 0);
    const ino_t inode = statusOf(package).st_ino;
    if (change.hardLinkKeepsOriginal) fs::create_hard_link(package, folder / "kept.rpm");
    {
      PackageBackup backup(package.string());
      change.apply(package);
      EXPECT_EQ(backup.restore(), std::nullopt) << change.label;
    }
    expectPackageAsItWas(change.label);
    EXPECT_EQ(read(folder / "secret"), "root only") << change.label;
    EXPECT_EQ(statusOf(package).st_ino == inode, change.hardLinkKeepsOriginal) << change.label;
    std::set<std::string> names{"pkg.rpm", "secret"};
    if (change.hardLinkKeepsOriginal) {
      EXPECT_TRUE(read(folder / "kept.rpm") == original) << change.label;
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
    EXPECT_TRUE(read(folder / copyName) == original);
    fs::resize_file(package, 3);
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  expectPackageAsItWas("through links");
  EXPECT_EQ(statusOf(package).st_ino, inode);
  EXPECT_TRUE(fs::is_symlink(folder / "links" / "pkg.rpm"));
  EXPECT_EQ(namesIn(folder / "links"), (std::set<std::string>{"again.rpm", "pkg.rpm"}));
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"links", "pkg.rpm"}));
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
  write(folder / longName, original);
  write(folder / "-x.rpm", original);
  const timespec old[2] = {{kOldTime, 0}, {kOldTime, 0}};
  for (const fs::path& path : {folder / longName, folder / "-x.rpm"}) {
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  }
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
      // Cut, with a hash of the whole name.
      {longName, "." + longName.substr(0, 183) + "-97ace4fb5fa81be5.dravelin-backup"},
  };
  for (const Case& c : cases) {
    PackageBackup backup(c.path);
    const std::string copy = backup.copyPath();
    EXPECT_EQ(copy, c.copy);
    EXPECT_TRUE(read(copy) == original) << copy;
    const struct stat status = statusOf(copy);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << copy;
    // Put back by a rename or by hand, it keeps the package's time.
    EXPECT_EQ(status.st_mtim.tv_sec, kOldTime) << copy;
    backup.discard();
    EXPECT_FALSE(fs::exists(copy)) << copy;
  }
}

// One backup of a package at a time, by any path that names it: the second
// is refused before it copies anything.
TEST_F(PackageBackupTest, ASecondBackupOfThePackageIsRefused) {
  fs::create_directory(folder / "other");
  fs::create_symlink(package, folder / "other" / "link.rpm");
  fs::create_hard_link(package, folder / "other" / "hard.rpm");
  fs::create_hard_link(package, folder / "hard.rpm");
  write(folder / "neighbour.rpm", "another package");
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
    write(package, original);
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
    EXPECT_TRUE(read(copyName) == original) << c.label;
    // Another package in the folder is free all along.
    PackageBackup neighbour("neighbour.rpm");
  }
  // Free again once the first is done.
  PackageBackup again(package.string());
  EXPECT_EQ(again.copyPath(), package.parent_path().string() + "/" + copyName);
}

// /proc/self/fd/N names a regular file in a folder that takes no new file.
class BackupOutsideThePackageFolderTest : public PackageBackupTest {
 protected:
  std::string packageByDescriptor() const {
    return "/proc/self/fd/" + std::to_string(descriptor.get());
  }
  // The name of the copy in the temporary folder: the folder's absolute
  // path and the name, encoded.
  std::string copyInTemporaryFolder() const {
    return (temporaryFolder / (".%2Fproc%2F" + std::to_string(getpid()) + "%2Ffd%2F" +
                               std::to_string(descriptor.get()) + ".dravelin-backup"))
        .string();
  }

  const FileDescriptor descriptor{open(package.c_str(), O_RDWR | O_CLOEXEC)};
  const fs::path temporaryFolder = folder / "tmp";
};

TEST_F(BackupOutsideThePackageFolderTest, TheCopyGoesToTheTemporaryFolder) {
  fs::create_directory(temporaryFolder);
  const ScopedTemporaryFolder tmpdir(temporaryFolder);
  {
    PackageBackup backup(packageByDescriptor());
    EXPECT_EQ(backup.copyPath(), copyInTemporaryFolder());
    EXPECT_TRUE(read(backup.copyPath()) == original);
    EXPECT_EQ(namesIn(temporaryFolder).size(), 1u);
    fs::resize_file(package, 10);
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  expectPackageAsItWas("through /proc");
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
  expectPackageAsItWas("no copy");
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"a-file", "pkg.rpm"}));
}

// A file under /proc tells the size 0, and copy_file_range copies nothing
// from it: its bytes are copied all the same, and found unchanged.
TEST(PackageBackupOfProcTest, AFileThatTellsNoSizeIsCopiedWholeAndLeftAlone) {
  const TemporaryFolder temporary;
  const ScopedTemporaryFolder tmpdir(temporary.path());
  {
    PackageBackup backup("/proc/version");
    const std::string copied = read(backup.copyPath());
    EXPECT_FALSE(copied.empty());
    EXPECT_EQ(copied, read("/proc/version"));
    EXPECT_EQ(backup.restore(), std::nullopt);
  }
  EXPECT_TRUE(namesIn(temporary.path()).empty());
}

// A run that no handler could end leaves its copy; the next backup of the
// package refuses, names the copy and says how to put it back or drop it.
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
};

TEST_F(LeftCopyTest, TheNextBackupRefusesAndNamesTheCopy) {
  const fs::path oddFolder = folder / "odd";
  fs::create_directory(oddFolder);
  const std::string oddName = "it's a\nb\xff.rpm";
  fs::create_directory(folder / "tmp");
  // The test's own pid, not "self": the dead run is another process.
  const FileDescriptor descriptor(open(package.c_str(), O_RDWR | O_CLOEXEC));
  const std::string byDescriptor =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(descriptor.get());
  const std::string inTemporary = (folder / "tmp").string() + "/.%2Fproc%2F" +
                                  std::to_string(getpid()) + "%2Ffd%2F" +
                                  std::to_string(descriptor.get()) + ".dravelin-backup";
  struct Case {
    const char* label;
    std::string path;
    std::string copy;
    std::string copyWord;
    std::string pathWord;
  };
  const std::string besidePackage = folder.string() + "/" + copyName;
  const std::string oddPath = (oddFolder / oddName).string();
  const std::string oddCopy = oddFolder.string() + "/." + oddName + ".dravelin-backup";
  const Case cases[] = {
      {"beside the package", package.string(), besidePackage, besidePackage, package.string()},
      {"in the temporary folder", byDescriptor, inTemporary, inTemporary, byDescriptor},
      {"an odd name", oddPath, oddCopy,
       "$'" + oddFolder.string() + "/.it\\'s a\\nb\\xff.rpm.dravelin-backup'",
       "$'" + oddPath.substr(0, oddPath.size() - oddName.size()) + "it\\'s a\\nb\\xff.rpm'"},
  };
  const ScopedTemporaryFolder tmpdir(folder / "tmp");
  for (const Case& c : cases) {
    write(c.path, original);
    backUpAndDie(c.path);
    // Half-written by the SDK program that went on.
    fs::resize_file(c.path, 100);
    const auto failure = failureOf<NotedFailure>([&] { PackageBackup{c.path}; });
    ASSERT_TRUE(failure) << c.label;
    EXPECT_EQ(failure->failureText,
              "FileSystemException: An earlier sign of this RPM file was interrupted and left a "
              "copy of its original bytes, path = '" +
                  c.path + "'")
        << c.label;
    EXPECT_EQ(failure->note, "The copy is " + c.copyWord + ". Put it back with: cp -- " +
                                 c.copyWord + " " + c.pathWord + " && rm -- " + c.copyWord +
                                 "; or, if the package is sound, drop it with: rm -- " + c.copyWord)
        << c.label;
    EXPECT_EQ(read(c.path).size(), 100u) << c.label;
    EXPECT_TRUE(read(c.copy) == original) << c.label;

    // The advice works as written.
    const std::string advice = failure->note.substr(failure->note.find("cp -- "));
    const std::string putBack = advice.substr(0, advice.find(';'));
    const RunResult result = ProcessRunner().runCommand("/bin/bash", {"-c", putBack});
    EXPECT_EQ(result.exitCode, 0) << c.label << ": " << putBack << ": " << result.standardError;
    EXPECT_TRUE(read(c.path) == original) << c.label;
    EXPECT_FALSE(fs::exists(c.copy)) << c.label;
    // And the package can be backed up again.
    PackageBackup again(c.path);
  }
}

TEST_F(PackageBackupTest, RestoreThatFailsKeepsTheCopy) {
  struct Case {
    const char* label;
    bool hardLinkKeepsOriginal;
  };
  // A folder in the package's place cannot be renamed over, whether the
  // original file or a new one would take it.
  for (const Case c : {Case{"original gone", false}, Case{"kept by a hard link", true}}) {
    write(package, original);
    if (c.hardLinkKeepsOriginal) fs::create_hard_link(package, folder / "kept.rpm");
    std::string copy;
    {
      PackageBackup backup(package.string());
      copy = backup.copyPath();
      fs::remove(package);
      fs::create_directory(package);
      write(package / "inside", "x");
      const std::optional<OsError> error = backup.restore();
      ASSERT_TRUE(error) << c.label;
      EXPECT_EQ(error->textForm(), "OS Error: Is a directory, errno = 21") << c.label;
    }
    EXPECT_TRUE(read(copy) == original) << c.label;
    EXPECT_EQ(statusOf(copy).st_mode & 0777, 0600u) << c.label;
    std::set<std::string> names{"pkg.rpm", copyName};
    if (c.hardLinkKeepsOriginal) names.insert("kept.rpm");
    EXPECT_EQ(namesIn(folder), names) << c.label;
    // The kept copy stops the next backup until it is dealt with.
    fs::remove_all(package);
    write(package, "whatever took its place");
    EXPECT_TRUE(failureOf<NotedFailure>([&] { PackageBackup{package.string()}; })) << c.label;
    fs::remove(copy);
    fs::remove(folder / "kept.rpm");
  }
}

// Only a package that the user may not write shows these. As root, the
// backup and the restore run in a child process that has given up root,
// while the test, still root, changes the package between the two.
TEST_F(PackageBackupTest, APackageThatCannotBeWrittenIsPutBackOnlyIfChanged) {
  const bool root = getuid() == 0;
  fs::permissions(folder, fs::perms(0755));
  fs::create_directory(folder / "tmp");
  fs::permissions(folder / "tmp", fs::perms(0777));
  const ScopedTemporaryFolder tmpdir(folder / "tmp");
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
        const std::optional<OsError> error = backup.restore();
        text = error ? error->textForm() : "restored";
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
    for (const auto& name : namesIn(folder / "tmp")) fs::remove(folder / "tmp" / name);
  }
}

}  // namespace
}  // namespace dravelin
