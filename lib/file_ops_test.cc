// SPDX-License-Identifier: Apache-2.0
#include "lib/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "lib/sha256.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

namespace fs = std::filesystem;

// Runs the file primitives on real files in a temporary folder and judges them by what is left on
// disk: the names in the folder, the bytes, the blocks used and the returned errno values. Tests
// of NewFile loop over kKinds, so that the unnamed and the hidden-name way of creating must give
// the same results. Inner blocks end a NewFile's life before the folder is listed, as its
// destructor does the cleaning up. The contents come from a repeating pattern with a period of 251
// bytes, a prime, so a block put at the wrong power-of-two offset shows.
std::string patternBytes(size_t size) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>(i * 7 % 251);
  return bytes;
}

// Hashes the expected bytes in one update, as the reference for hashes that copyFileData and
// hashFileData feed in pieces.
std::string sha256Of(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

class FileOpsTest : public testing::Test {
 protected:
  // O_PATH needs no read permission on the folder and is enough for calls that take a folder
  // descriptor; it cannot be used to list the folder or to fsync it.
  FileDescriptor openFolder() const {
    return FileDescriptor(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  FileDescriptor openFile(const std::string& name, int flags = O_RDONLY) const {
    return FileDescriptor(open((folder / name).c_str(), flags | O_CLOEXEC));
  }

  const TemporaryFolder temporary;
  // Must stay declared after `temporary`: members are initialized in the order of declaration, and
  // this reference is bound through it.
  const fs::path& folder = temporary.path();
};

struct KindCase {
  const char* label;
  NewFile::Kind kind;
};
const KindCase kKinds[] = {{"unnamed", NewFile::Kind::UnnamedWherePossible},
                           {"hidden name", NewFile::Kind::HiddenName}};

// A new file has no name of its own until it is published, and leaves
// nothing behind when it never is.
TEST_F(FileOpsTest, ANewFileIsSeenOnlyOnceItHasItsName) {
  const FileDescriptor where = openFolder();
  for (const KindCase& c : kKinds) {
    // Starts at a value that is not success, so the check for 0 also proves that create() sets it.
    int error = -1;
    {
      NewFile file = NewFile::create(where.get(), "pkg.rpm", error, c.kind);
      ASSERT_EQ(error, 0) << c.label;
      ASSERT_TRUE(file.isOpen()) << c.label;
      struct stat status {};
      ASSERT_EQ(fstat(file.fd(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0600u) << c.label;
      const std::set<std::string> names = namesIn(folder);
      if (c.kind == NewFile::Kind::HiddenName) {
        ASSERT_EQ(names.size(), 1u) << c.label;
        EXPECT_EQ(*names.begin(), file.temporaryName());
        EXPECT_TRUE(file.temporaryName().starts_with(".pkg.rpm.dravelin-")) << file.temporaryName();
        // Six random characters follow the fixed part: 18 + 6 = 24 characters for this stem.
        EXPECT_EQ(file.temporaryName().size(), std::string(".pkg.rpm.dravelin-").size() + 6);
      } else {
        EXPECT_TRUE(names.empty()) << c.label;
        EXPECT_EQ(file.temporaryName(), "");
      }
      ASSERT_EQ(::write(file.fd(), "bytes", 5), 5);
    }
    EXPECT_TRUE(namesIn(folder).empty()) << c.label << ": not published, yet something is left";
  }
}

TEST_F(FileOpsTest, PublishingNeverReplacesAndReplacingLeavesNoOtherName) {
  const FileDescriptor where = openFolder();
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.label);
    // The folder is shared by both rounds. Without this, "free" from the first round would make
    // the second publish("free") fail with EEXIST.
    for (const auto& name : namesIn(folder)) fs::remove(folder / name);
    writeFile(folder / "taken", "earlier");
    int error = -1;
    NewFile file = NewFile::create(where.get(), "x", error, c.kind);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    // A refused publish must leave the object usable: the same file takes the name "free" just
    // below.
    EXPECT_EQ(file.publish("taken"), EEXIST);
    EXPECT_EQ(readFile(folder / "taken"), "earlier");
    EXPECT_EQ(file.publish("free"), 0);
    EXPECT_EQ(readFile(folder / "free"), "new");
    // The exact set also shows that the hidden name went away when the file took its own.
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"free", "taken"}));

    NewFile other = NewFile::create(where.get(), "x", error, c.kind);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(::write(other.fd(), "replacing", 9), 9);
    EXPECT_EQ(other.replace("taken"), 0);
    EXPECT_EQ(readFile(folder / "taken"), "replacing");
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"free", "taken"}));
  }
}

// A file-size limit stops the copy halfway: nothing of it stays in the
// folder. The tool ignores SIGXFSZ, as the child here does.
TEST_F(FileOpsTest, ACopyThatFailsLeavesNothing) {
  const std::string bytes = patternBytes(size_t{300} * 1024);
  writeFile(folder / "source", bytes);
  for (const KindCase& c : kKinds) {
    // The size limit holds for a whole process and a lowered hard limit cannot simply be raised
    // again, so it is set in a child and the test process keeps its own.
    const pid_t child = fork();
    if (child == 0) {
      (void)signal(SIGXFSZ, SIG_IGN);
      // The source has 300 KiB and was written before the limit, so the copy hits the limit after
      // 64 KiB. With SIGXFSZ ignored, the write then fails with EFBIG instead of killing the
      // child.
      const rlimit limit{rlim_t{64} * 1024, rlim_t{64} * 1024};
      int error = setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : 100;
      {
        const FileDescriptor where(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const FileDescriptor source(open((folder / "source").c_str(), O_RDONLY | O_CLOEXEC));
        NewFile file = NewFile::create(where.get(), "source", error, c.kind);
        off_t copied = 0;
        if (error == 0) error = copyFileData(source.get(), file.fd(), copied);
      }
      // _Exit runs no destructors, so the NewFile has to go out of scope in the block above for
      // its hidden name to be removed. It also keeps the child from running the exit handlers it
      // inherited from the test program.
      std::_Exit(error);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EFBIG) << c.label << ": " << status;
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"source"}) << c.label;
  }
}

// The progress hook is called as the copy goes, and may end it at once.
TEST_F(FileOpsTest, TheHookBetweenChunksCanStopTheCopy) {
  writeFile(folder / "source", patternBytes(size_t{3} * 1024 * 1024));
  const FileDescriptor where = openFolder();
  const FileDescriptor source = openFile("source");
  int calls = 0;
  {
    int error = 0;
    // The hidden-name kind is the one that would show in the folder if the exception skipped the
    // cleanup.
    NewFile file = NewFile::create(where.get(), "source", error, NewFile::Kind::HiddenName);
    ASSERT_EQ(error, 0);
    off_t copied = 0;
    EXPECT_THROW(copyFileData(source.get(), file.fd(), copied, nullptr,
                              [&] {
                                if (++calls == 2) throw std::runtime_error("cancelled");
                              }),
                 std::runtime_error);
  }
  // Exactly two: the copy went on after the first call, and the hook was not called again once it
  // had thrown.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(namesIn(folder), std::set<std::string>{"source"});
}

// Holes stay holes: the copy holds the same bytes in no more space, and the
// hash reads the holes as zeros. A limit copies the first bytes only, and a
// copy over a longer file ends where the source ends.
TEST_F(FileOpsTest, CopiesKeepHolesAndHashTheBytesTheyHold) {
  constexpr off_t kSize = off_t{16} * 1024 * 1024;
  writeSparseFile(folder / "sparse", kSize, {{0, "head"}, {8 * 1024 * 1024, "middle"}});
  const std::string bytes = readFile(folder / "sparse");
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kSize));
  writeFile(folder / "dense", patternBytes(100000));
  struct Case {
    const char* label;
    std::string source;
    std::optional<off_t> limit;
    std::string expected;
  };
  // The limit 1000000 ends in the hole after "head", so the copy must reach its length without
  // data at its end. 8 MiB + 3 ends inside the second piece, after "mid". The limit 200000 exceeds
  // the 100000 bytes there are, and the count must then be 100000.
  const Case cases[] = {
      {"sparse, whole", "sparse", std::nullopt, bytes},
      {"sparse, cut in a hole", "sparse", 1000000, bytes.substr(0, 1000000)},
      {"sparse, cut in data", "sparse", 8 * 1024 * 1024 + 3, bytes.substr(0, 8 * 1024 * 1024 + 3)},
      {"dense, whole", "dense", std::nullopt, patternBytes(100000)},
      {"dense, cut", "dense", 12345, patternBytes(12345)},
      {"a limit past the end", "dense", 200000, patternBytes(100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The target holds more than it will, so that it must be cut.
    writeFile(folder / "copy", patternBytes(size_t{20} * 1024 * 1024));
    const FileDescriptor source = openFile(c.source);
    const FileDescriptor target = openFile("copy", O_RDWR);
    // Truncating gives back the blocks of the old contents, so the space measured below is what
    // this copy took.
    ASSERT_EQ(ftruncate(target.get(), 0), 0) << "emptied, as every caller does";
    Sha256 hash;
    off_t copied = -1;
    ASSERT_EQ(copyFileData(source.get(), target.get(), copied, &hash, {}, c.limit), 0);
    EXPECT_EQ(copied, static_cast<off_t>(c.expected.size()));
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print up to 16 MiB of bytes on a
    // mismatch.
    EXPECT_TRUE(readFile(folder / "copy") == c.expected);
    EXPECT_EQ(hash.finish(), sha256Of(c.expected));
    if (c.source == "sparse") {
      EXPECT_LE(allocatedBytes(folder / "copy"), allocatedBytes(folder / "sparse"));
      // The check against the source would also pass if the source itself had no holes; this fixed
      // bound, far below 8 MiB, would not.
      EXPECT_LT(allocatedBytes(folder / "copy"), 1024 * 1024);
    }
    Sha256 again;
    off_t length = -1;
    // Uses the descriptor that the copy has just read, so hashing must begin at the start of the
    // file wherever the copy left the offset.
    ASSERT_EQ(hashFileData(source.get(), length, again, {}, c.limit), 0);
    EXPECT_EQ(length, copied);
    EXPECT_EQ(again.finish(), sha256Of(c.expected));
  }
}

// A file that tells the size 0 (under /proc) is read to its end.
TEST_F(FileOpsTest, AFileThatTellsNoSizeIsReadToItsEnd) {
  // The size says nothing here, so a copy that trusted fstat would stop at 0 bytes and still
  // report success.
  const std::string expected = readFile("/proc/version");
  ASSERT_FALSE(expected.empty());
  const FileDescriptor source(open("/proc/version", O_RDONLY | O_CLOEXEC));
  const FileDescriptor target =
      FileDescriptor(open((folder / "copy").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  Sha256 hash;
  off_t copied = 0;
  ASSERT_EQ(copyFileData(source.get(), target.get(), copied, &hash), 0);
  EXPECT_EQ(readFile(folder / "copy"), expected);
  EXPECT_EQ(hash.finish(), sha256Of(expected));
}

// An unnamed file can be named once; a file whose last name is gone cannot
// be named again, which callers meet as ENOENT.
TEST_F(FileOpsTest, LinkingAnOpenFile) {
  const FileDescriptor where = openFolder();
  int error = 0;
  NewFile file = NewFile::create(where.get(), "x", error);
  ASSERT_EQ(error, 0);
  // A temporary name means that create() fell back to a hidden file, which already has a name and
  // so cannot show the first linking of an unnamed one.
  if (!file.temporaryName().empty()) GTEST_SKIP() << "no unnamed files here";
  // Takes the descriptor out of the NewFile and keeps the file open, so it lives on after both its
  // names are removed.
  const FileDescriptor held = file.release();
  EXPECT_EQ(linkOpenFile(held.get(), where.get(), "first"), 0);
  // EEXIST even though the name already belongs to this very file.
  EXPECT_EQ(linkOpenFile(held.get(), where.get(), "first"), EEXIST);
  EXPECT_EQ(linkOpenFile(held.get(), where.get(), "second"), 0);
  fs::remove(folder / "first");
  fs::remove(folder / "second");
  // The link count went from 0 to 2 and back to 0. Linking from 0 works only for an unnamed file
  // that never had a name, so it fails now although the descriptor is still open.
  EXPECT_EQ(linkOpenFile(held.get(), where.get(), "third"), ENOENT);
  EXPECT_TRUE(namesIn(folder).empty());
}

TEST_F(FileOpsTest, ExtendedAttributesGoFromOneFileToAnother) {
  writeFile(folder / "from", "x");
  writeFile(folder / "to", "y");
  // The length is given because the value holds a zero byte; without it the string would end after
  // "a".
  const std::string binary("a\0b\xff", 4);
  // The first attribute doubles as the probe for whether the file system takes user attributes at
  // all.
  if (setxattr((folder / "from").c_str(), "user.one", "1", 1, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  ASSERT_EQ(setxattr((folder / "from").c_str(), "user.binary", binary.data(), binary.size(), 0), 0);
  // The target holds another, longer value under the same name, which must be replaced by "1".
  ASSERT_EQ(setxattr((folder / "to").c_str(), "user.one", "other", 5, 0), 0);
  const std::string large(3000, 'v');
  ASSERT_EQ(setxattr((folder / "from").c_str(), "user.large", large.data(), large.size(), 0), 0);

  const FileDescriptor from = openFile("from");
  const FileDescriptor to = openFile("to", O_RDWR);
  const std::vector<ExtendedAttribute> saved = extendedAttributes(from.get());
  // A set, because the order in which the system lists attributes is not fixed.
  std::set<std::string> names;
  for (const ExtendedAttribute& attribute : saved) names.insert(attribute.name);
  EXPECT_EQ(names, (std::set<std::string>{"user.binary", "user.large", "user.one"}));
  setExtendedAttributes(to.get(), saved);
  EXPECT_EQ(attributeOf(folder / "to", "user.one"), "1");
  EXPECT_EQ(attributeOf(folder / "to", "user.binary"), binary);
  EXPECT_EQ(attributeOf(folder / "to", "user.large"), large);
}

}  // namespace
}  // namespace dravelin
