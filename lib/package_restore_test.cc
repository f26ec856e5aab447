// SPDX-License-Identifier: Apache-2.0
#include "lib/package_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "lib/sha256.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

namespace fs = std::filesystem;

// Built from the bytes in memory, not through CopyRecord::of, so that the expected record does not
// come from the code that holdsCopiedBytes relies on.
CopyRecord recordOf(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return {static_cast<off_t>(bytes.size()), hash.finish()};
}

TEST(HoldsCopiedBytesTest, TheSameBytesAndNoMore) {
  const TemporaryFolder temporary;
  const fs::path file = temporary.path() / "file";
  const CopyRecord record = recordOf("package bytes");
  struct Case {
    std::string bytes;
    bool holds;
  };
  // The record is 13 bytes long. The texts of 22 and 7 bytes fail on size alone; "packagE bytes"
  // also has 13, so only its hash tells it apart. The empty file gets past the size check, which
  // lets 0 through, and fails when its bytes are compared.
  const Case cases[] = {
      {"package bytes", true},
      {"package bytes and more", false},
      {"package", false},
      {"packagE bytes", false},
      {"", false},
  };
  for (const Case& c : cases) {
    writeFile(file, c.bytes);
    const FileDescriptor fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(holdsCopiedBytes(fd.get(), record, {}), c.holds) << c.bytes;
  }
  // A file that tells the size 0 is judged by its bytes.
  const std::string version = readFile("/proc/version");
  const FileDescriptor proc(open("/proc/version", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(holdsCopiedBytes(proc.get(), recordOf(version), {}));
  // The record here is one byte shorter than the file. Reading up to record.size + 1 bytes takes
  // in that extra byte, so the sizes differ.
  EXPECT_FALSE(holdsCopiedBytes(proc.get(), recordOf(version.substr(1)), {}));
}

class UserLinkTest : public testing::Test {
 protected:
  UserLinkTest() {
    fs::create_directory(folder / "real");
    writeFile(folder / "real" / "pkg.rpm", "original");
    fs::create_symlink("real/pkg.rpm", link);
  }
  // Each call opens the folder anew, and the returned UserLink owns that descriptor. The name and
  // text must match the link that the constructor makes.
  UserLink userLink() const {
    return {FileDescriptor(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), "link.rpm",
            "real/pkg.rpm"};
  }
  FileDescriptor realFolder() const {
    return FileDescriptor(open((folder / "real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // A new file renamed over the link, as a signer that renames writes.
  void renameOverLink(const std::string& bytes) const {
    // Written under another name first: writing to the link's own path would follow it and change
    // real/pkg.rpm.
    writeFile(folder / "new", bytes);
    fs::rename(folder / "new", link);
  }

  const TemporaryFolder temporary;
  // The order of these members matters: this refers into `temporary`, and `link` is built from it.
  const fs::path& folder = temporary.path();
  const fs::path link = folder / "link.rpm";
};

TEST_F(UserLinkTest, ALinkComesBackWithItsText) {
  struct Case {
    const char* label;
    std::function<void()> change;
  };
  // The cases share one folder and run in order, each starting from the link that the round before
  // brought back.
  const Case cases[] = {
      {"a file renamed over it", [&] { renameOverLink("signed"); }},
      {"removed", [&] { fs::remove(link); }},
      {"a link with another text",
       [&] {
         fs::remove(link);
         fs::create_symlink("elsewhere", link);
       }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(putLinkBack(userLink()), std::nullopt) << c.label;
    EXPECT_TRUE(fs::is_symlink(link)) << c.label;
    EXPECT_EQ(fs::read_symlink(link), "real/pkg.rpm") << c.label;
    EXPECT_EQ(readFile(folder / "real" / "pkg.rpm"), "original") << c.label;
    // Also shows that the hidden temporary link was renamed into place and not left beside it.
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"link.rpm", "real"})) << c.label;
  }
  // The link as it was is left alone, not made again.
  const struct stat before = statusOf(link);
  EXPECT_EQ(putLinkBack(userLink()), std::nullopt);
  // A link made again would have another inode, since the old one still exists while its
  // replacement is created.
  EXPECT_EQ(statusOf(link).st_ino, before.st_ino);
  // A folder in its place cannot be replaced.
  fs::remove(link);
  fs::create_directory(link);
  writeFile(link / "inside", "");
  EXPECT_TRUE(putLinkBack(userLink()));
  // The rename onto the folder fails, and the temporary link must be gone after that too.
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"link.rpm", "real"}));
}

// After a success, the signer's new file in the link's place goes where the
// link points, and the link comes back; anything else is left as it is.
TEST_F(UserLinkTest, TheSignersFileGoesWhereTheLinkPoints) {
  renameOverLink("signed");
  const FileDescriptor real = realFolder();
  moveSignedFileThroughLink(userLink(), real.get(), "pkg.rpm");
  EXPECT_EQ(readFile(folder / "real" / "pkg.rpm"), "signed");
  EXPECT_EQ(fs::read_symlink(link), "real/pkg.rpm");
  EXPECT_EQ(namesIn(folder / "real"), std::set<std::string>{"pkg.rpm"});

  struct Case {
    const char* label;
    std::function<void()> leave;
  };
  // Order matters here as well: the first case needs the link left by the move above, and the last
  // removes the folder made by the second.
  const Case untouched[] = {
      {"the link itself", [] {}},
      {"a folder",
       [&] {
         fs::remove(link);
         fs::create_directory(link);
       }},
      {"nothing", [&] { fs::remove_all(link); }},
  };
  for (const Case& c : untouched) {
    writeFile(folder / "real" / "pkg.rpm", "as the signer left it");
    c.leave();
    // Taken before the call, without following the link. For "nothing" both are false, so a link
    // that came back would fail the test.
    const bool wasLink = fs::is_symlink(link);
    const bool wasFolder = fs::is_directory(fs::symlink_status(link));
    moveSignedFileThroughLink(userLink(), real.get(), "pkg.rpm");
    EXPECT_EQ(readFile(folder / "real" / "pkg.rpm"), "as the signer left it") << c.label;
    EXPECT_EQ(fs::is_symlink(link), wasLink) << c.label;
    EXPECT_EQ(fs::is_directory(fs::symlink_status(link)), wasFolder) << c.label;
  }
}

}  // namespace
}  // namespace dravelin
