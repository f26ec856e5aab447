// SPDX-License-Identifier: Apache-2.0
#include "lib/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/failures.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

// Checks fileExists against a small tree made afresh for each test: a file, a folder, a good link,
// a dangling one and two links that point at each other. One test covers the paths that get a
// plain yes or no, the other those where stat fails for another reason and the full text of the
// failure is compared.
class FileExistsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(folder / "file") << "x";
    std::filesystem::create_directory(folder / "dir");
    std::filesystem::create_symlink(folder / "file", folder / "link");
    std::filesystem::create_symlink(folder / "missing", folder / "dangling");
    // A link can be made before its target exists, which is what lets the two close the loop.
    std::filesystem::create_symlink(folder / "loop-b", folder / "loop-a");
    std::filesystem::create_symlink(folder / "loop-a", folder / "loop-b");
  }
  std::string at(const std::string& name) const { return (folder / name).string(); }

  const TemporaryFolder temporary;
  const std::filesystem::path& folder = temporary.path();
};

TEST_F(FileExistsTest, RegularFilesAndLinksToThemExist) {
  EXPECT_TRUE(fileExists(at("file")));
  EXPECT_TRUE(fileExists(at("link")));
  EXPECT_FALSE(fileExists(at("dir")));
  EXPECT_FALSE(fileExists(at("missing")));
  EXPECT_FALSE(fileExists(at("dangling")));
  // Goes through a regular file as if it were a folder: ENOTDIR, which counts as absent.
  EXPECT_FALSE(fileExists(at("file/below")));
  EXPECT_FALSE(fileExists(""));
}

TEST_F(FileExistsTest, UnanswerableTestsRaiseWithTheSystemError) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {at(std::string(300, 'n')), "OS Error: File name too long, errno = 36"},
      {at("loop-a"), "OS Error: Too many levels of symbolic links, errno = 40"},
  };
  for (const Case& c : cases) {
    try {
      fileExists(c.path);
      ADD_FAILURE() << "no failure for " << c.path;
    } catch (const FileFailure& failure) {
      EXPECT_EQ(failure.textForm(),
                "FileSystemException: Cannot check existence of file, path = '" + c.path + "' (" +
                    c.error + ")");
    }
  }
}

}  // namespace
}  // namespace dravelin
