// SPDX-License-Identifier: Apache-2.0
#include "lib/shell_word.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
    // zsh runs the program victim for =victim; ~ is a home, ! a history
    // event in an interactive bash, * and [ ] globs.
    {"=victim", "'=victim'"},
    {"a=b", "a=b"},
    {"~root/x", "'~root/x'"},
    {"!!", "'!!'"},
    {"a!b", "'a!b'"},
    {"*.rpm", "'*.rpm'"},
    {"[ab].rpm", "'[ab].rpm'"},
    {"\"quoted\" `x`", "'\"quoted\" `x`'"},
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

// What the word is for: each shell reads it back as the very bytes (written
// to a file, as they need not be UTF-8). The $'...' form is for bash and zsh.
TEST(ShellWordTest, EveryShellReadsTheWordBackAsTheText) {
  const TemporaryFolder folder;
  const std::string file = (folder.path() / "out").string();
  const std::vector<std::vector<std::string>> shells = {
      {"/bin/bash", "-c"}, {"/bin/bash", "-i", "-c"}, {"/usr/bin/zsh", "-c"}, {"/bin/dash", "-c"}};
  for (const auto& shell : shells) {
    if (access(shell[0].c_str(), X_OK) != 0) {
      ADD_FAILURE() << shell[0] << " is missing (tools/setup --test installs it)";
      continue;
    }
    for (const Case& c : kCases) {
      const std::string word = shellWord(c.text);
      if (word.starts_with("$'") && shell[0] == "/bin/dash") continue;
      std::vector<std::string> arguments(shell.begin() + 1, shell.end());
      arguments.push_back("printf %s " + word + " >\"$0\"");
      arguments.push_back(file);
      const RunResult result = ProcessRunner().runCommand(shell[0], arguments);
      ASSERT_EQ(result.exitCode, 0) << shell[0] << " " << c.word << ": " << result.standardError;
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text)
          << shell[0] << " " << shell[1] << ": " << c.word;
    }
  }
}

}  // namespace
}  // namespace dravelin
