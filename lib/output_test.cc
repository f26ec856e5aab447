// SPDX-License-Identifier: Apache-2.0
#include "lib/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace dravelin {
namespace {

// How many bytes the file behind `fd` holds, and what they are.
off_t sizeOf(int fd) {
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  return status.st_size;
}

std::string contents(int fd) {
  std::string text(static_cast<size_t>(sizeOf(fd)), '\0');
  EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

TEST(OutputTest, CollectsInMemoryWithoutADescriptor) {
  Output output;
  output.write("a");
  output.print("bc");
  output.print("");
  EXPECT_EQ(output.text(), "abc\n\n");
  EXPECT_TRUE(output.flush());
  EXPECT_EQ(output.text(), "abc\n\n");
}

// A long answer written in many small pieces goes out while it is written,
// never more than one flush size held back, and arrives whole and in order.
TEST(OutputTest, StreamsManySmallWritesToTheDescriptor) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  std::string expected;
  Output output(fd);
  for (int i = 0; i < 100000; ++i) {
    const std::string name = "Demo-5.1.3." + std::to_string(i) + "-base-aarch64";
    output.write(name);
    output.write("\n");
    expected += name + "\n";
    if (i % 10000 == 9999) {
      EXPECT_GE(static_cast<size_t>(sizeOf(fd)) + (1u << 16), expected.size()) << i;
    }
  }
  EXPECT_TRUE(output.flush());
  EXPECT_EQ(output.error(), 0);
  EXPECT_EQ(contents(fd), expected);
  EXPECT_EQ(std::fclose(file), 0);
}

// What printDone wrote tells what was done, for the report of a failed
// write; a plain print leaves that as it was.
TEST(OutputTest, ARecordOfSomethingDoneKeepsItsWords) {
  Output output;
  output.print("listed");
  EXPECT_EQ(output.done(), "");
  output.printDone("signed: a.rpm", "the RPM file is signed");
  output.print("more");
  EXPECT_EQ(output.text(), "listed\nsigned: a.rpm\nmore\n");
  EXPECT_EQ(output.done(), "the RPM file is signed");
}

TEST(OutputTest, RemembersTheFirstFailedWrite) {
  // As the tool does, so that the write fails instead of ending the process.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  ASSERT_NE(previous, SIG_ERR);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Output output(fds[1]);
  output.print("nobody reads this");
  EXPECT_FALSE(output.flush());
  EXPECT_EQ(output.error(), EPIPE);
  // Later writes neither clear it nor pile up.
  output.write(std::string(1 << 17, 'x'));
  EXPECT_TRUE(output.text().empty());
  EXPECT_FALSE(output.flush());
  EXPECT_EQ(output.error(), EPIPE);
  close(fds[1]);
  EXPECT_NE(std::signal(SIGPIPE, previous), SIG_ERR);
}

}  // namespace
}  // namespace dravelin
