// SPDX-License-Identifier: Apache-2.0
#include "lib/package_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "lib/file_descriptor.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

namespace fs = std::filesystem;

// Plants each kind of entry at one fixed name in a temporary folder and checks what
// examineCopyName makes of it, then checks that a lock taken through one descriptor refuses
// another. A table of cases drives the first test: each round clears the names, closes the
// descriptor that may hold an earlier lock, plants its entry, examines it and compares the result.
// The copies are real files with their record in an extended attribute, so that test skips itself
// where user attributes cannot be set.
const std::string kHashOfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Everything that can be found at a copy's name, and how it is told apart:
// only a regular file of the user's, mode 0600, one link, is the tool's, and
// only its record tells whether it is whole.
TEST(ExamineCopyNameTest, WhatIsFoundAtACopysName) {
  const TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  const fs::path copy = folder / "copy";
  writeFile(folder / "probe", "");
  // Without this probe, leftCopy would fail on a file system that refuses user attributes, instead
  // of the test being skipped.
  if (setxattr((folder / "probe").c_str(), "user.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  // The 3 is the size of "abc"; the whole copy must give it back as CopyRecord{3, kHashOfAbc}.
  const std::string record = "1 3 " + kHashOfAbc;
  // A copy of the tool's as a run leaves it: "abc" and its record.
  auto leftCopy = [&](const std::string& bytes, const std::string& value) {
    writeFile(copy, bytes);
    // Any mode but exactly 0600 would end the examination at NotTheTools, before the record is
    // read.
    fs::permissions(copy, fs::perms(0600));
    ASSERT_EQ(setxattr(copy.c_str(), kCopyRecordAttribute, value.data(), value.size(), 0), 0);
  };
  using Kind = FoundCopy::Kind;
  struct Case {
    const char* label;
    std::function<void()> plant;
    Kind kind;
    bool needsRoot = false;
    std::string problem = "";
  };
  // Lives outside the cases because a flock ends when its open file is closed: a holder local to
  // `plant` would let go before the copy is examined.
  FileDescriptor holder;
  const Case cases[] = {
      {"nothing", [] {}, Kind::Nothing},
      {"a whole copy", [&] { leftCopy("abc", record); }, Kind::Whole},
      {"a copy held by a run at work",
       [&] {
         leftCopy("abc", record);
         holder = FileDescriptor(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
         // flock belongs to the open file, not the process, so the descriptor that examineCopyName
         // opens for itself is refused even here.
         ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
       },
       Kind::InProgress},
      {"a copy without a record",
       [&] {
         writeFile(copy, "abc");
         fs::permissions(copy, fs::perms(0600));
       },
       Kind::NotWhole, false, "carries no record of its size and checksum"},
      {"a copy that grew", [&] { leftCopy("abc\n", record); }, Kind::NotWhole, false,
       "holds 4 bytes, not the 3 it recorded"},
      {"a copy that changed", [&] { leftCopy("abd", record); }, Kind::NotWhole, false,
       "holds bytes that do not match the checksum it recorded"},
      {"mode 0644",
       [&] {
         leftCopy("abc", record);
         fs::permissions(copy, fs::perms(0644));
       },
       Kind::NotTheTools},
      {"two links",
       [&] {
         leftCopy("abc", record);
         fs::create_hard_link(copy, folder / "second");
       },
       Kind::NotTheTools},
      {"a link to a whole copy",
       [&] {
         leftCopy("abc", record);
         fs::rename(copy, folder / "target");
         fs::create_symlink(folder / "target", copy);
       },
       Kind::NotTheTools},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(copy.c_str(), 0600), 0); }, Kind::NotTheTools},
      {"a folder",
       [&] {
         fs::create_directory(copy);
         // With 0600 the mode passes, which leaves the file type to rule the folder out.
         fs::permissions(copy, fs::perms(0600));
       },
       Kind::NotTheTools},
      {"another account's whole copy, held by it",
       [&] {
         leftCopy("abc", record);
         ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
         holder = FileDescriptor(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
         // The lock shows the order of the checks: were it tried before the owner is judged, this
         // would come out as InProgress.
         ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
       },
       Kind::NotTheTools, true},
  };
  const FileDescriptor where(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needsRoot && getuid() != 0) continue;
    for (const char* name : {"copy", "second", "target"}) fs::remove_all(folder / name);
    holder.close();
    c.plant();
    const FoundCopy found = examineCopyName(where.get(), "copy");
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.problem, c.problem);
    // A copy that is not whole may carry a record too, when its bytes do not match it, so the
    // record is compared for whole copies only.
    if (c.kind == Kind::Whole) {
      EXPECT_EQ(found.record, (CopyRecord{3, kHashOfAbc}));
    }
  }
}

TEST(LockForThisRunTest, OneRunAtATime) {
  const TemporaryFolder temporary;
  writeFile(temporary.path() / "file", "");
  const FileDescriptor first(open((temporary.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  FileDescriptor second(open((temporary.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(lockForThisRun(first.get()));
  EXPECT_FALSE(lockForThisRun(second.get()));
  // The lock goes with the descriptor that took it.
  FileDescriptor(open((temporary.path() / "file").c_str(), O_RDONLY | O_CLOEXEC)).close();
  // Closing a third descriptor of the same file released nothing. A POSIX record lock (fcntl)
  // would be lost when the process closes any descriptor of the file.
  EXPECT_FALSE(lockForThisRun(second.get()));
}

}  // namespace
}  // namespace dravelin
