// SPDX-License-Identifier: Apache-2.0
#include "lib/package_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/process_runner.h"
#include "lib/utils.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

namespace fs = std::filesystem;

// Checks the names and places of copies against fixed tables and against real files, links and
// descriptors. The name tests call the pure builders and compare the file system id with what stat
// prints. The PackagePlaceTest fixture supplies a folder with a package in it, and its tests
// resolve paths through chains of links, open descriptors, loops and missing folders. The last
// test takes one state folder through a series of changes, each building on the one before, and
// checks after each whether it may still be used.
TEST(PackagePlaceNamesTest, CopyNames) {
  const std::string longName(240, 'n');
  // The first 183 bytes, "-" and 16 digits of the SHA-256 of the whole name.
  const std::string longPart = std::string(183, 'n') + "-0c441b636731dbd5";
  struct Case {
    std::string name;
    std::string beside;
    std::string inStateFolder;  // file system 0xd82cda52cd475cd, folder inode 1234
  };
  // A name of 200 bytes is the longest kept whole; the one of 240 is cut and hashed.
  const Case cases[] = {
      {"pkg.rpm", ".pkg.rpm.dravelin-backup", "d82cda52cd475cd-1234-pkg.rpm.dravelin-backup"},
      {"-x.rpm", ".-x.rpm.dravelin-backup", "d82cda52cd475cd-1234--x.rpm.dravelin-backup"},
      {"a b\n\xff.rpm", ".a b\n\xff.rpm.dravelin-backup",
       "d82cda52cd475cd-1234-a b\n\xff.rpm.dravelin-backup"},
      {std::string(200, 'k'), concat({".", std::string(200, 'k'), ".dravelin-backup"}),
       concat({"d82cda52cd475cd-1234-", std::string(200, 'k'), ".dravelin-backup"})},
      {longName, "." + longPart + ".dravelin-backup",
       "d82cda52cd475cd-1234-" + longPart + ".dravelin-backup"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copyNameBeside(c.name), c.beside) << c.name;
    EXPECT_EQ(copyNameInStateFolder(0xd82cda52cd475cd, 1234, c.name), c.inStateFolder) << c.name;
    EXPECT_LE(copyNameInStateFolder(UINT64_MAX, UINT64_MAX, c.name).size(), 255u) << c.name;
  }
  // Two long names that share their first bytes get two names.
  EXPECT_NE(copyNameBeside(longName + "a"), copyNameBeside(longName + "b"));
  // Zero is written as one digit, not left out.
  EXPECT_EQ(copyNameInStateFolder(0, 0, "p"), "0-0-p.dravelin-backup");
}

// Covers the order of preference: XDG_STATE_HOME, then HOME, then the account's home, where a
// relative, empty or null value passes the choice on. The values that end in a slash show that no
// slash is doubled.
TEST(PackagePlaceNamesTest, StateFolder) {
  struct Case {
    const char* xdgStateHome;
    const char* home;
    const char* accountHome;
    std::string folder;
  };
  const Case cases[] = {
      {"/state", "/home/u", "/account", "/state/dravelin"},
      {"/state/", "/home/u", "/account", "/state/dravelin"},
      {"relative", "/home/u", "/account", "/home/u/.local/state/dravelin"},
      {"", "/home/u/", "/account", "/home/u/.local/state/dravelin"},
      {nullptr, "/home/u", nullptr, "/home/u/.local/state/dravelin"},
      {nullptr, "relative", "/account", "/account/.local/state/dravelin"},
      {nullptr, "", "/", "/.local/state/dravelin"},
      {nullptr, nullptr, "/account", "/account/.local/state/dravelin"},
      {nullptr, nullptr, "relative", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stateFolderFor(c.xdgStateHome, c.home, c.accountHome), c.folder)
        << (c.xdgStateHome ? c.xdgStateHome : "(unset)") << " " << (c.home ? c.home : "(unset)")
        << " " << (c.accountHome ? c.accountHome : "(none)");
  }
}

// The id is the one that stat(1) shows, which a user can match with a
// copy's name.
TEST(PackagePlaceNamesTest, FileSystemIdAsStatShowsIt) {
  const TemporaryFolder temporary;
  const FileDescriptor folder(open(temporary.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const RunResult shown =
      ProcessRunner().runCommand("/usr/bin/stat", {"-f", "-c", "%i", temporary.path().string()});
  ASSERT_EQ(shown.exitCode, 0) << shown.standardError;
  std::string expected(shown.standardOutput);
  // Drops the newline that stat prints after the id.
  expected.pop_back();
  // For such a file system fileSystemId returns the device number, which would not match the "0"
  // printed here.
  if (expected == "0") GTEST_SKIP() << "a file system without an id: its device number stands in";
  EXPECT_EQ(copyNameInStateFolder(fileSystemId(folder.get()), 7, "p"),
            expected + "-7-p.dravelin-backup");
}

// Gives each test a fresh folder with real/pkg.rpm in it. The data members are initialized before
// the constructor's body runs, so the body can already use `folder`.
class PackagePlaceTest : public testing::Test {
 protected:
  PackagePlaceTest() {
    fs::create_directories(folder / "real");
    writeFile(folder / "real" / "pkg.rpm", "package");
  }

  // The place of `path`: its folder's inode, the folder as shown, the name,
  // and the link the user named, if any.
  struct Seen {
    // Folders are compared by inode, since two descriptors of one folder have different numbers.
    // The defaults mean "no link", which the expected values spell as "", "" and 0.
    ino_t folderInode = 0;
    std::string shownFolder;
    std::string name;
    std::string linkName;
    std::string linkText;
    ino_t linkFolderInode = 0;
  };
  static Seen resolved(const std::string& path) {
    std::optional<OsError> error;
    const PackagePlace place = PackagePlace::resolve(path, error);
    EXPECT_FALSE(error) << path << ": " << (error ? error->textForm() : "");
    Seen seen;
    struct stat status {};
    if (fstat(place.folder.get(), &status) == 0) seen.folderInode = status.st_ino;
    seen.shownFolder = place.shownFolder;
    seen.name = place.name;
    if (place.link) {
      seen.linkName = place.link->name;
      seen.linkText = place.link->text;
      if (fstat(place.link->folder.get(), &status) == 0) seen.linkFolderInode = status.st_ino;
    }
    return seen;
  }

  const TemporaryFolder temporary;
  // Refers into `temporary`, so it must be declared after it. Members are destroyed in reverse
  // order, so `inFolder` ends before the temporary folder does.
  const fs::path& folder = temporary.path();
  const ScopedDirectory inFolder{folder};
};

TEST_F(PackagePlaceTest, LinksAreFollowedToTheFolderOfTheFile) {
  fs::create_directory("links");
  fs::create_symlink("../real/pkg.rpm", "links/relative.rpm");
  fs::create_symlink(folder / "links" / "relative.rpm", "links/absolute.rpm");
  // A chain of three: chain.rpm leads to links/absolute.rpm, that to links/relative.rpm by its
  // full path, and that to ../real/pkg.rpm. The shown folder goes from "" to "links/", starts anew
  // at the absolute text, and ends with "/links/../real/".
  fs::create_symlink("links/absolute.rpm", "chain.rpm");
  // Must stay open until the cases have run, as its entry under /proc/self/fd exists only that
  // long.
  const FileDescriptor open3(open("real/pkg.rpm", O_RDONLY | O_CLOEXEC));
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(open3.get());
  fs::create_symlink(byDescriptor, "to-descriptor.rpm");
  const ino_t real = statusOf("real").st_ino;
  const ino_t links = statusOf("links").st_ino;
  const ino_t top = statusOf(".").st_ino;
  const std::string realShown = folder.string() + "/real/";
  struct Case {
    std::string path;
    Seen expected;
  };
  // Even for the chain, the link expected is the first one, with its text exactly as stored and
  // the inode of the folder it lies in.
  const Case cases[] = {
      {"real/pkg.rpm", {real, "real/", "pkg.rpm", "", "", 0}},
      {folder.string() + "/real/pkg.rpm", {real, realShown, "pkg.rpm", "", "", 0}},
      {"links/relative.rpm",
       {real, "links/../real/", "pkg.rpm", "relative.rpm", "../real/pkg.rpm", links}},
      {"links/absolute.rpm",
       {real, folder.string() + "/links/../real/", "pkg.rpm", "absolute.rpm",
        folder.string() + "/links/relative.rpm", links}},
      {"chain.rpm",
       {real, folder.string() + "/links/../real/", "pkg.rpm", "chain.rpm", "links/absolute.rpm",
        top}},
      // A descriptor's link is followed to the path it shows, and is no
      // link of the user's to put back.
      {byDescriptor, {real, realShown, "pkg.rpm", "", "", 0}},
      {"to-descriptor.rpm", {real, realShown, "pkg.rpm", "to-descriptor.rpm", byDescriptor, top}},
  };
  for (const Case& c : cases) {
    const Seen seen = resolved(c.path);
    EXPECT_EQ(seen.folderInode, c.expected.folderInode) << c.path;
    EXPECT_EQ(seen.shownFolder, c.expected.shownFolder) << c.path;
    EXPECT_EQ(seen.name, c.expected.name) << c.path;
    EXPECT_EQ(seen.linkName, c.expected.linkName) << c.path;
    EXPECT_EQ(seen.linkText, c.expected.linkText) << c.path;
    EXPECT_EQ(seen.linkFolderInode, c.expected.linkFolderInode) << c.path;
  }
}

// A descriptor's link whose path no longer names its file, or that names
// no file by a path at all, gives the package no place.
TEST_F(PackagePlaceTest, ADescriptorWithoutAPathOfItsOwnHasNoPlace) {
  writeFile("gone.rpm", "gone");
  const FileDescriptor deleted(open("gone.rpm", O_RDONLY | O_CLOEXEC));
  // From now on the descriptor's link shows the old path with " (deleted)" added, and nothing has
  // that name.
  fs::remove("gone.rpm");
  // Its name is gone, though a hard link keeps it, and the path the link
  // shows names another file.
  writeFile("moved.rpm", "moved");
  const FileDescriptor replaced(open("moved.rpm", O_RDONLY | O_CLOEXEC));
  fs::create_hard_link("moved.rpm", "kept.rpm");
  fs::remove("moved.rpm");
  // This regular file has the very path that the link of `replaced` shows, so only the comparison
  // of the two files can refuse it.
  writeFile("moved.rpm (deleted)", "another file");
  int pipeEnds[2];
  // A pipe has no path at all: its link's text does not start with a slash.
  ASSERT_EQ(pipe(pipeEnds), 0);
  const FileDescriptor reading(pipeEnds[0]);
  const FileDescriptor writing(pipeEnds[1]);
  // A link may be made before its target exists, which is what lets the two point at each other.
  // Resolving either follows 40 links and then gives up with ELOOP.
  fs::create_symlink("loop-b", "loop-a");
  fs::create_symlink("loop-a", "loop-b");
  const std::string unstable =
      "OS Error: Not a stable path: the file it names has no path of its own";
  struct Case {
    std::string path;
    std::string error;
  };
  // The missing folder fails when it is opened, before any entry in it is looked at.
  const Case cases[] = {
      {"/proc/self/fd/" + std::to_string(deleted.get()), unstable},
      {"/proc/self/fd/" + std::to_string(reading.get()), unstable},
      {"/proc/self/fd/" + std::to_string(replaced.get()), unstable},
      {"missing/pkg.rpm", "OS Error: No such file or directory, errno = 2"},
      {"loop-a", "OS Error: Too many levels of symbolic links, errno = 40"},
  };
  for (const Case& c : cases) {
    std::optional<OsError> error;
    (void)PackagePlace::resolve(c.path, error);
    // Asserted, not just expected, because the next line dereferences it.
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(error->textForm(), c.error) << c.path;
  }
}

TEST(StateFolderTest, MadePrivateAndUsedOnlyWhenPrivate) {
  const TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  std::optional<OsError> error;
  const std::string path = (folder / "a" / "b" / "dravelin").string();
  EXPECT_FALSE(openStateFolder(path, Creation::None, error).isOpen());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->textForm(), "OS Error: No such file or directory, errno = 2");
  EXPECT_FALSE(fs::exists(folder / "a")) << "looking makes nothing";

  EXPECT_TRUE(openStateFolder(path, Creation::Missing, error).isOpen());
  // The same variable held the error of the call before, so this also shows that success clears
  // it.
  EXPECT_FALSE(error);
  for (const fs::path& made : {folder / "a", folder / "a" / "b", fs::path(path)}) {
    EXPECT_EQ(statusOf(made).st_mode & 07777, 0700u) << made;
  }

  struct Case {
    const char* label;
    std::function<void()> change;
    bool usable;
  };
  // The order matters: each case changes what the one before left at `path`. "private again"
  // undoes the open modes, and the last two remove the entry and put another kind in its place.
  const Case cases[] = {
      {"open to its group", [&] { fs::permissions(path, fs::perms(0750)); }, false},
      {"open to others", [&] { fs::permissions(path, fs::perms(0701)); }, false},
      {"private again", [&] { fs::permissions(path, fs::perms(0700)); }, true},
      {"another account's",
       [&] {
         // Only root can give a folder away. For other users this case changes nothing, and the
         // folder is expected to stay usable.
         if (getuid() == 0) {
           ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         }
       },
       getuid() != 0},
      {"a link to a private folder",
       [&] {
         fs::remove(path);
         fs::create_directory(folder / "elsewhere");
         // The target would pass every check by itself, so the refusal is due to the link.
         fs::permissions(folder / "elsewhere", fs::perms(0700));
         fs::create_symlink(folder / "elsewhere", path);
       },
       false},
      {"a file",
       [&] {
         fs::remove(path);
         writeFile(path, "");
         // No group or other bit is set, so it is the file's type that must be refused, not its
         // mode.
         fs::permissions(path, fs::perms(0600));
       },
       false},
  };
  for (const Case& c : cases) {
    c.change();
    // Creation::Missing replaces nothing that is there: mkdir fails on the file and on the link,
    // and the open then judges them.
    const FileDescriptor opened = openStateFolder(path, Creation::Missing, error);
    EXPECT_EQ(opened.isOpen(), c.usable) << c.label;
    EXPECT_EQ(error.has_value(), !c.usable) << c.label;
  }
  // The empty path is what stateFolderFor gives when no home is known; it must end in an error
  // before any folder is made.
  EXPECT_FALSE(openStateFolder("", Creation::Missing, error).isOpen());
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace dravelin
