// SPDX-License-Identifier: Apache-2.0
#include "lib/shell_word.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lib/process_runner.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

struct Case {
  std::string text;
  std::string word;
};

const Case kCases[] = {
    {"demo/.hello-1.0-1.noarch.rpm.dravelin-backup",
     "demo/.hello-1.0-1.noarch.rpm.dravelin-backup"},
    {"/tmp/.%2Fsrv%2Fa.rpm.dravelin-backup", "/tmp/.%2Fsrv%2Fa.rpm.dravelin-backup"},
    {"", "''"},
    {"my package.rpm", "'my package.rpm'"},
    {"it's.rpm", "'it'\\''s.rpm'"},
    {"caf\xc3\xa9.rpm", "'caf\xc3\xa9.rpm'"},
    {"$HOME*.rpm", "'$HOME*.rpm'"},
    {"a\nb.rpm", "$'a\\nb.rpm'"},
    {"a\r\tb", "$'a\\r\\tb'"},
    {"bad\xff\xc3.rpm", "$'bad\\xff\\xc3.rpm'"},
    {"it's\n\\", "$'it\\'s\\n\\\\'"},
    {"\x1b[2J\x7f", "$'\\x1b[2J\\x7f'"},
    // U+0085, a line end to some terminals; U+00E9 stays as it is.
    {"\xc2\x85\xc3\xa9\n", "$'\\xc2\\x85\xc3\xa9\\n'"},
};

TEST(ShellWordTest, OneLineWhateverTheBytes) {
  for (const Case& c : kCases) {
    const std::string word = shellWord(c.text);
    EXPECT_EQ(word, c.word) << c.text;
    EXPECT_EQ(word.find('\n'), std::string::npos) << c.text;
  }
}

// What the word is for: a shell reads it back as the very bytes (written to
// a file, as they need not be UTF-8).
TEST(ShellWordTest, BashReadsTheWordBackAsTheText) {
  const TemporaryFolder folder;
  const std::string file = (folder.path() / "out").string();
  for (const Case& c : kCases) {
    const RunResult result = ProcessRunner().runCommand(
        "/bin/bash", {"-c", "printf %s " + shellWord(c.text) + " >\"$0\"", file});
    ASSERT_EQ(result.exitCode, 0) << c.text;
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << c.word;
  }
}

}  // namespace
}  // namespace dravelin
