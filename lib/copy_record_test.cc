// SPDX-License-Identifier: Apache-2.0
#include "lib/copy_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/file_descriptor.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

namespace fs = std::filesystem;

// Checks a copy record first as text alone, then as an attribute on a real file in a temporary
// folder. The file tests share a fixture that probes for user attributes, and they skip with its
// reason where the file system keeps none. Reading has two stages: readCopyRecord() finds a record
// or tells why there is none, and mismatchWith() then holds the file's bytes against it.
const std::string kHashOfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(CopyRecordTest, ReadsBackOnlyItsOwnForm) {
  const CopyRecord record{3, kHashOfAbc};
  EXPECT_EQ(record.text(), "1 3 " + kHashOfAbc);
  EXPECT_EQ(CopyRecord::fromText(record.text()), record);
  // Only the form is checked: a size of 0 is taken even beside the hash of three bytes.
  EXPECT_EQ(CopyRecord::fromText("1 0 " + kHashOfAbc), (CopyRecord{0, kHashOfAbc}));
  std::string upper = kHashOfAbc;
  upper[0] = 'B';
  // Each text departs from the form: version 1, single spaces between the fields, a size of plain
  // digits that fits off_t, and exactly 64 lowercase hex digits with nothing after them.
  const std::string rejected[] = {
      "",
      "1",
      "1 3",
      "2 3 " + kHashOfAbc,
      "1  3 " + kHashOfAbc,
      "1 -3 " + kHashOfAbc,
      "1 3x " + kHashOfAbc,
      "1 99999999999999999999999 " + kHashOfAbc,
      "1 3 " + kHashOfAbc.substr(1),
      "1 3 " + kHashOfAbc + "0",
      "1 3 " + kHashOfAbc + "\n",
      "1 3 " + upper,
      "13 " + kHashOfAbc,
  };
  for (const std::string& text : rejected) {
    EXPECT_EQ(CopyRecord::fromText(text), std::nullopt) << text;
  }
}

class CopyRecordFileTest : public testing::Test {
 protected:
  // GTEST_SKIP() returns from the function it stands in, so the constructor only keeps the reason
  // and each test makes the check itself.
  CopyRecordFileTest() {
    writeFile(path, "abc");
    if (setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0) {
      skipReason = std::string("no user attributes here: ") + std::strerror(errno);
    }
    (void)removexattr(path.c_str(), "user.probe");
  }
  FileDescriptor openPath() const {
    return FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  // Must stay declared before `path`, which is built from it.
  const TemporaryFolder temporary;
  const fs::path path = temporary.path() / "copy";
  std::string skipReason;
};

TEST_F(CopyRecordFileTest, TheRecordGoesWithTheFile) {
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  const CopyRecord record{3, kHashOfAbc};
  {
    const FileDescriptor fd = openPath();
    ASSERT_EQ(writeCopyRecord(fd.get(), record), 0);
  }
  EXPECT_EQ(attributeOf(path, kCopyRecordAttribute), "1 3 " + kHashOfAbc);
  const FileDescriptor fd = openPath();
  const FoundRecord found = readCopyRecord(fd.get());
  EXPECT_EQ(found.record, record);
  EXPECT_EQ(found.problem, "");
  // This call and the next read through one descriptor, so each must begin at the file's first
  // byte wherever the last read ended.
  EXPECT_EQ(CopyRecord::of(fd.get()), record);
  EXPECT_EQ(mismatchWith(fd.get(), record), std::nullopt);
}

TEST_F(CopyRecordFileTest, WhatIsWrongWithARecordOrItsFile) {
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  struct Case {
    const char* label;
    std::optional<std::string> attribute;
    std::string bytes;
    std::string problem;
  };
  // The first three are refused by readCopyRecord(); the last three give a record that
  // mismatchWith() refutes. "abd" has the recorded size, so only the checksum tells it apart.
  const Case cases[] = {
      {"no record", std::nullopt, "abc", "carries no record of its size and checksum"},
      {"another form", "1 3 abc", "abc", "has a record that is not of this tool's form"},
      {"too long to be one", std::string(500, '1'), "abc",
       "has a record that is not of this tool's form"},
      {"a byte more", "1 3 " + kHashOfAbc, "abcd", "holds 4 bytes, not the 3 it recorded"},
      {"cut short", "1 3 " + kHashOfAbc, "ab", "holds 2 bytes, not the 3 it recorded"},
      {"other bytes", "1 3 " + kHashOfAbc, "abd",
       "holds bytes that do not match the checksum it recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(path, c.bytes);
    (void)removexattr(path.c_str(), kCopyRecordAttribute);
    if (c.attribute) {
      ASSERT_EQ(
          setxattr(path.c_str(), kCopyRecordAttribute, c.attribute->data(), c.attribute->size(), 0),
          0);
    }
    const FileDescriptor fd = openPath();
    const FoundRecord found = readCopyRecord(fd.get());
    if (!found.record) {
      EXPECT_EQ(found.problem, c.problem);
      continue;
    }
    EXPECT_EQ(mismatchWith(fd.get(), *found.record), c.problem);
  }
}

}  // namespace
}  // namespace dravelin
