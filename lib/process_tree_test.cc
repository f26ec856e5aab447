// SPDX-License-Identifier: Apache-2.0
#include "lib/process_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "lib/file_descriptor.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

// A child that opens `path` as `flags` tells (none: opens nothing), names
// itself `name`, and waits for a byte on a pipe; ended and reaped at the
// end.
class WaitingChild {
 public:
  // Returns only after the child has opened the file and set its name, because the read of the
  // ready byte blocks until then. A test can thus inspect the child at once.
  WaitingChild(const std::string& path, int flags, const char* name) {
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(goOn, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
      // The child must drop its own copy of the write end, or its read of goOn would never see end
      // of file and the destructor would wait forever.
      close(goOn[1]);
      close(ready[0]);
      const int fd = flags < 0 ? 0 : open(path.c_str(), flags | O_CLOEXEC);
      prctl(PR_SET_NAME, name);
      char byte = fd >= 0 ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      (void)!read(goOn[0], &byte, 1);
      // Skips the exit handlers and static destructors that the child copied from the test
      // process.
      std::_Exit(0);
    }
    // With the parent's copy closed, a child that dies early ends the read below with 0 bytes
    // instead of leaving it blocked.
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    close(ready[0]);
  }
  ~WaitingChild() {
    // Comes before waitpid: the end of file is what releases the child.
    close(goOn[1]);
    close(goOn[0]);
    waitpid(pid, nullptr, 0);
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  pid_t pid = 0;

 private:
  int goOn[2] = {-1, -1};
};

TEST(ProcessTreeTest, AProcessIsReadAfterItsNameWhateverTheNameHolds) {
  // In "(a) b (c)" the first closing parenthesis would give b as the state; only the last one
  // leads to the real fields.
  const WaitingChild child("", -1, "a) b (c");
  const std::optional<ProcessStat> stat = statOf(child.pid);
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->running());
  EXPECT_EQ(stat->parent, getpid());
  EXPECT_EQ(stat->group, getpgrp());
  EXPECT_EQ(stat->session, getsid(0));
  const std::optional<std::vector<pid_t>> children = childrenOf(0);
  ASSERT_TRUE(children);
  EXPECT_NE(std::find(children->begin(), children->end(), child.pid), children->end());
  EXPECT_FALSE(statOf(-1));
}

TEST(ProcessTreeTest, AWriterIsOneThatHoldsTheFileOpenForWriting) {
  const TemporaryFolder temporary;
  const std::string file = (temporary.path() / "package").string();
  writeFile(file, "bytes");
  const struct stat status = statusOf(file);
  for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
    const WaitingChild child(file, flags, "holder");
    EXPECT_EQ(holdsForWriting(child.pid, status.st_dev, status.st_ino), flags != O_RDONLY)
        << "flags " << flags;
    // Same device, other inode: a match on the device alone must not count.
    EXPECT_FALSE(holdsForWriting(child.pid, status.st_dev, status.st_ino + 1));
  }
}

}  // namespace
}  // namespace dravelin
