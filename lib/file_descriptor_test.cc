// SPDX-License-Identifier: Apache-2.0
#include "lib/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace dravelin {
namespace {

// Checks when an owner closes its descriptor by asking the kernel, not just the owner: fcntl()
// with F_GETFD fails on a number that is not open. Each test opens /dev/null, then destroys,
// moves, assigns or releases the owner and probes the raw number it kept.
bool isOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

int openDevNull() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(FileDescriptor, ClosesWhenDestroyed) {
  const int fd = openDevNull();
  {
    const FileDescriptor owner(fd);
    EXPECT_TRUE(owner.isOpen());
    EXPECT_EQ(owner.get(), fd);
    EXPECT_TRUE(isOpenDescriptor(fd));
  }
  // Nothing may be opened between the close and this probe, since the kernel could give the same
  // number out again.
  EXPECT_FALSE(isOpenDescriptor(fd));
}

TEST(FileDescriptor, MoveHandsOverWithoutClosing) {
  const int fd = openDevNull();
  FileDescriptor first(fd);
  FileDescriptor second(std::move(first));
  // The moved-from owner is looked at on purpose: it must no longer hold the descriptor.
  EXPECT_FALSE(first.isOpen());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(second.get(), fd);
  EXPECT_TRUE(isOpenDescriptor(fd));

  FileDescriptor third;
  third = std::move(second);
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(isOpenDescriptor(fd));
  third.close();
  EXPECT_FALSE(third.isOpen());
  EXPECT_FALSE(isOpenDescriptor(fd));
}

TEST(FileDescriptor, MoveAssignmentClosesTheDescriptorItHeld) {
  // Both are open at once, so their numbers differ and each can be probed alone.
  const int held = openDevNull();
  const int incoming = openDevNull();
  FileDescriptor target(held);
  target = FileDescriptor(incoming);
  EXPECT_FALSE(isOpenDescriptor(held));
  EXPECT_TRUE(isOpenDescriptor(incoming));
}

TEST(FileDescriptor, ReleaseKeepsTheDescriptorOpen) {
  const int fd = openDevNull();
  {
    FileDescriptor owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner.isOpen());
  }
  EXPECT_TRUE(isOpenDescriptor(fd));
  // After release() nobody owns the descriptor; this new owner closes it.
  FileDescriptor cleanup(fd);
}

}  // namespace
}  // namespace dravelin
