// SPDX-License-Identifier: Apache-2.0
#include "lib/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/failures.h"
#include "lib/file_descriptor.h"

extern char** environ;
#include "tests/test_support.h"

namespace dravelin {
namespace {

const std::string kPrograms = DRAVELIN_TEST_PROGRAMS;
const std::string kProbe = DRAVELIN_CHILD_PROBE;

constexpr size_t kMiB = size_t{1} << 20;

std::string program(std::string_view name) { return kPrograms + "/" + std::string(name); }

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string currentDirectory() {
  char buffer[PATH_MAX];
  EXPECT_NE(getcwd(buffer, sizeof buffer), nullptr);
  return buffer;
}

// Puts the test process into the signal state of the tool, which ignores
// SIGPIPE, and blocks two more signals that a started program must not
// inherit as blocked.
class ScopedToolSignals {
 public:
  ScopedToolSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &savedPipe);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &savedMask);
  }
  ~ScopedToolSignals() {
    sigaction(SIGPIPE, &savedPipe, nullptr);
    sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  }

 private:
  struct sigaction savedPipe {};
  sigset_t savedMask{};
};

const ProcessRunner runner;

RunResult runExitWith(int64_t status, const std::string& standardError,
                      const std::string& standardOutput = "") {
  return runner.runCommand(program("exit_with.sh"),
                           {std::to_string(status), standardError, standardOutput});
}

TEST(ProcessRunner, ReturnsExitCodeAndBothStreamsUntouched) {
  struct Case {
    int64_t status;
    std::string standardError;
    std::string standardOutput;
  };
  const std::vector<Case> cases = {
      {0, "", ""},
      {0, "warning\n", "out"},
      {3, "boom\n", "partial"},
      {255, "  spaced \r\n\n", "\n  lines \n\n"},
      {1, "", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& [status, standardError, standardOutput] : cases) {
    SCOPED_TRACE(status);
    const RunResult result = runExitWith(status, standardError, standardOutput);
    EXPECT_EQ(result.exitCode, status);
    EXPECT_EQ(result.standardOutput, standardOutput);
    EXPECT_EQ(result.standardError, standardError);
  }
}

TEST(ProcessRunner, ThrowVariantSucceedsOnZeroEvenWithStandardError) {
  const RunResult result =
      runner.runCommandThrow(program("exit_with.sh"), {"0", "just a note\n", "data"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardOutput, "data");
  EXPECT_EQ(result.standardError, "just a note\n");
}

TEST(ProcessRunner, ThrowVariantFailsWithTheStandardErrorTextExactly) {
  struct Case {
    std::string status;
    std::string standardError;
    std::string textForm;
  };
  const std::vector<Case> cases = {
      {"1", "boom\n", "Exception: boom\n"},
      {"2", "", "Exception: "},
      {"7", "  two\nlines\n\n", "Exception:   two\nlines\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto failure = failureOf<PlainFailure>([&] {
      runner.runCommandThrow(program("exit_with.sh"), {c.status, c.standardError, "dropped"});
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, c.standardError);
    EXPECT_EQ(failure->textForm(), c.textForm);
  }
}

TEST(ProcessRunner, ProgramEndedBySignalGives128PlusItsNumber) {
  // The tool ignores SIGPIPE; a program must still die of it.
  const ScopedToolSignals toolSignals;
  const std::vector<std::pair<std::string, int>> cases = {
      {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"TERM", SIGTERM}, {"PIPE", SIGPIPE}};
  for (const auto& [name, number] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(runner.runCommand(program("kill_self.sh"), {name}).exitCode, 128 + number);
  }
}

TEST(ProcessRunner, ProgramThatCannotStartGivesProcessStartFailure) {
  // A program whose loader is not there: a copy of the probe that names
  // another one.
  const TemporaryFolder temporary;
  const std::string withoutLoader = (temporary.path() / "without_loader").string();
  std::string bytes = readFile(kProbe);
  const size_t loader = bytes.find("/ld-linux");
  ASSERT_NE(loader, std::string::npos) << kProbe << " names no loader";
  bytes.replace(loader + 1, 8, "nosuchld");
  std::ofstream(withoutLoader, std::ios::binary) << bytes;
  std::filesystem::permissions(withoutLoader, std::filesystem::perms(0755));

  struct Case {
    std::string executable;
    std::string message;
  };
  const std::vector<Case> cases = {
      {program("missing"), "No such file or directory"},
      {kPrograms, "Permission denied"},
      {program("not_executable.sh"), "Permission denied"},
      {program("bad_interpreter.sh"), "No such file or directory"},
      {program("windows_line_ends.sh"), "No such file or directory"},
      {withoutLoader, "No such file or directory"},
      {program("no_interpreter_line"), "Exec format error"},
      {"", "No such file or directory"},
      // A bare name is not looked up on PATH.
      {"true", "No such file or directory"},
  };
  const std::vector<std::string> arguments = {"bash", "-c", "echo @@@@@ && sb2-config -l"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    const auto failure =
        failureOf<ProcessStartFailure>([&] { runner.runCommandThrow(c.executable, arguments); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->executable, c.executable);
    EXPECT_EQ(failure->arguments, arguments);
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->textForm(), "ProcessException: " + c.message + "\n  Command: " +
                                       c.executable + " bash -c echo @@@@@ && sb2-config -l");
  }
}

TEST(ProcessRunner, RefusesToCutAnArgumentAtANulByte) {
  const std::vector<std::vector<std::string>> cases = {
      {"args", std::string("before\0after", 12)},
      {std::string("\0", 1)},
  };
  for (const auto& arguments : cases) {
    const auto failure =
        failureOf<ProcessStartFailure>([&] { runner.runCommand(kProbe, arguments); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "Invalid argument");
  }
  const auto failure = failureOf<ProcessStartFailure>(
      [&] { runner.runCommand(kProbe + std::string("\0x", 2), {"args"}); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "Invalid argument");
}

TEST(ProcessRunner, ArgumentsArriveByteForByte) {
  const std::vector<std::string> arguments = {
      "args",
      "two words",
      "\"double\" and 'single' quotes",
      "echo @@@@@ && sb2-config -l",
      "$HOME ${PATH} $(id) `id`",
      "line\nbreak",
      "",
      "*",
      "back\\slash",
      "\xFF\xFE not UTF-8 \xC3",
      "--key=my key.pem",
  };
  std::string expected = hex(kProbe) + "\n";
  for (const std::string& argument : arguments) expected += hex(argument) + "\n";
  const RunResult result = runner.runCommandThrow(kProbe, arguments);
  EXPECT_EQ(result.standardOutput, expected);
}

TEST(ProcessRunner, EnvironmentPassesThroughUnchanged) {
  ASSERT_EQ(setenv("DRAVELIN_PROBE_VALUE", "spaces, $dollar && \"quotes\"", 1), 0);
  std::string expected;
  for (char** entry = environ; *entry != nullptr; ++entry) expected += hex(*entry) + "\n";
  const RunResult all = runner.runCommandThrow(kProbe, {"environ"});
  const RunResult one = runner.runCommandThrow(kProbe, {"env", "DRAVELIN_PROBE_VALUE"});
  unsetenv("DRAVELIN_PROBE_VALUE");
  EXPECT_EQ(all.standardOutput, expected);
  EXPECT_EQ(one.standardOutput, "spaces, $dollar && \"quotes\"");
}

TEST(ProcessRunner, ProgramRunsInTheToolsWorkingDirectory) {
  const TemporaryFolder folder;
  const ScopedDirectory inFolder(folder.path());
  EXPECT_EQ(runner.runCommandThrow(kProbe, {"cwd"}).standardOutput, currentDirectory());
}

TEST(ProcessRunner, RelativeExecutableIsTakenFromTheWorkingDirectory) {
  {
    const ScopedDirectory inTests(kPrograms + "/..");
    EXPECT_EQ(runner.runCommand("programs/exit_with.sh", {"4", "relative"}).standardError,
              "relative");
  }
  {
    const ScopedDirectory inPrograms(kPrograms);
    EXPECT_EQ(runner.runCommand("./exit_with.sh", {"5", "dotted"}).exitCode, 5);
    EXPECT_EQ(runner.runCommand("exit_with.sh", {"6", "bare"}).exitCode, 6);
  }
}

TEST(ProcessRunner, ProgramGetsOnlyItsThreeStandardStreams) {
  // Descriptors left open across exec, as if inherited from whoever started
  // the tool, must not reach the program.
  const FileDescriptor inherited(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inherited.isOpen());
  const FileDescriptor high(dup2(inherited.get(), 100));
  ASSERT_EQ(high.get(), 100);
  ASSERT_EQ(fcntl(100, F_GETFD) & FD_CLOEXEC, 0);
  const RunResult result = runner.runCommandThrow(kProbe, {"fds"});
  EXPECT_EQ(result.standardOutput, "0 pipe\n1 pipe\n2 pipe\n");
}

// Makes close_range fail with `error` in this process and all it starts: a
// kernel older than 5.9 gives ENOSYS, an older container's seccomp policy
// EPERM.
bool withoutCloseRange(int error) {
  sock_filter filter[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, __NR_close_range},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         syscall(__NR_close_range, ~0U, ~0U, 0) == -1 && errno == error;
}

// Whether this system lets a process install a seccomp filter: qemu-user,
// which runs the tests of other architectures, does not.
bool seccompFiltersWork() {
  const pid_t pid = fork();
  if (pid == 0) _exit(withoutCloseRange(ENOSYS) ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(ProcessRunnerDeathTest, ProgramGetsOnlyItsThreeStandardStreamsWithoutCloseRange) {
  // The runner then marks the tool's descriptors close-on-exec itself. A
  // forked process of its own keeps the filter away from the other tests.
  if (!seccompFiltersWork()) GTEST_SKIP() << "this system refuses seccomp filters";
  GTEST_FLAG_SET(death_test_style, "fast");
  const FileDescriptor inherited(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inherited.isOpen());
  for (const int error : {ENOSYS, EPERM}) {
    SCOPED_TRACE(error);
    EXPECT_EXIT(
        {
          if (dup2(inherited.get(), 100) != 100 || !withoutCloseRange(error)) std::_Exit(2);
          const RunResult result = runner.runCommandThrow(kProbe, {"fds"});
          (void)std::fprintf(stderr, "%s", std::string(result.standardOutput).c_str());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^0 pipe\n1 pipe\n2 pipe\n$");
  }
}

TEST(ProcessRunner, ProgramStartsWithDefaultSigpipeAndNothingBlocked) {
  const ScopedToolSignals toolSignals;
  const RunResult result = runner.runCommandThrow(kProbe, {"signals"});
  EXPECT_EQ(result.standardOutput, "SIGPIPE default\nblocked:\n");
}

// The tool ignores SIGXFSZ, so that a copy past the file-size limit fails
// instead of killing it; the program gets it at its default action, as it
// gets SIGPIPE.
TEST(ProcessRunner, ProgramStartsWithDefaultSigxfsz) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  sigaction(SIGXFSZ, &ignore, &saved);
  const RunResult result = runner.runCommandThrow(kProbe, {"disposition", std::to_string(SIGXFSZ)});
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(result.standardOutput, "default\n");
}

TEST(ProcessRunner, ProgramReadingStandardInputSeesItsEnd) {
  const RunResult result = runner.runCommandThrow(kProbe, {"stdin"});
  EXPECT_EQ(result.standardOutput, "pipe 0\n");
}

TEST(ProcessRunner, LargeOutputOnEitherOrBothStreamsIsReadToItsEnd) {
  // The probe writes in 64 KiB pieces; a runner that reads one stream to its
  // end before the other leaves it blocked on the other (the probe gives up
  // after a minute, with status 142). Standard output is kept whole,
  // standard error its first and last MiB.
  struct Case {
    std::string where;
    size_t size;
    std::string standardError;
  };
  const std::string errorEnds = std::string(kMiB, 'e') + "\n[" + std::to_string(2 * kMiB) +
                                " bytes left out]\n" + std::string(kMiB, 'e');
  const std::vector<Case> cases = {
      {"err", 4 * kMiB, errorEnds}, {"out", 12 * kMiB, ""}, {"both", 4 * kMiB, errorEnds}};
  for (const auto& [where, size, standardError] : cases) {
    SCOPED_TRACE(where);
    const RunResult result = runner.runCommand(kProbe, {"flood", where, std::to_string(size)});
    EXPECT_EQ(result.exitCode, 0);
    const size_t outputSize = where == "err" ? 0 : size;
    EXPECT_EQ(difference(result.standardOutput, std::string(outputSize, 'o')), "");
    EXPECT_EQ(difference(result.standardError, standardError), "");
  }
}

TEST(ProcessRunner, StreamThatIsNotUtf8GivesFormatFailure) {
  struct Case {
    const char* name;
    std::string status;
    std::string standardError;
    std::string standardOutput;
    std::string faultyStream;
    std::string textForm;
  };
  const std::vector<Case> cases = {
      {"standard output of a successful run", "0", "", "ok\xFFx", "ok\xFFx",
       "FormatException: Invalid UTF-8 byte (at offset 2)"},
      {"standard error of a successful run", "0", "warn \xC3(", "fine", "warn \xC3(",
       "FormatException: Missing extension byte (at offset 5)"},
      {"standard error in place of the exit failure", "1", "\x80oom\n", "", "\x80oom\n",
       "FormatException: Unexpected extension byte (at offset 0)"},
      {"both streams, standard output first", "1", "\xFF", "ab\xED\xA0\x80", "ab\xED\xA0\x80",
       "FormatException: Encoded surrogate (at offset 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = failureOf<FormatFailure>([&] {
      runner.runCommandThrow(program("exit_with.sh"),
                             {c.status, c.standardError, c.standardOutput});
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->textForm(), c.textForm);
    EXPECT_EQ(failure->sourceKind, FormatFailure::Source::Bytes);
    EXPECT_EQ(failure->source, c.faultyStream);
  }
}

// The streams are checked as they arrive, standard output too where the run
// keeps none of it: a character whose bytes come in separate writes, far
// apart, is whole, and a fault after many reads is reported at its place in
// the whole stream.
TEST(ProcessRunner, StreamsAreCheckedAcrossReads) {
  for (const StandardOutput kept : {StandardOutput::Keep, StandardOutput::CheckOnly}) {
    SCOPED_TRACE(kept == StandardOutput::Keep ? "kept" : "only checked");
    RunOptions options;
    options.output = kept;
    const RunResult split = runner.runCommand(
        "/bin/bash",
        {"-c",
         "printf 'caf\\303'; sleep 0.2; printf '\\251 \\342\\202'; "
         "printf '\\342' >&2; sleep 0.2; printf '\\254 ok'; printf '\\202\\254' >&2"},
        options);
    EXPECT_EQ(split.standardOutput,
              kept == StandardOutput::Keep ? "caf\xC3\xA9 \xE2\x82\xAC ok" : "");
    EXPECT_EQ(split.standardError, "\xE2\x82\xAC");

    constexpr size_t kSize = 3 << 20;
    for (const char* fault : {"\\303x", "\\342\\202"}) {
      SCOPED_TRACE(fault);
      const auto failure = failureOf<FormatFailure>([&] {
        runner.runCommand("/bin/bash",
                          {"-c", "head -c " + std::to_string(kSize) +
                                     " /dev/zero | tr '\\0' x; sleep 0.2; printf '" + fault + "'"},
                          options);
      });
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message, std::string(fault) == "\\303x"
                                      ? "Missing extension byte"
                                      : "Unfinished UTF-8 octet sequence");
      EXPECT_EQ(failure->position, static_cast<int64_t>(kSize));
      EXPECT_EQ(failure->source.size(), kept == StandardOutput::Keep ? kSize + 2 : 0);
    }
  }
}

// Bash code that writes `bytes` to its standard output: runs of one byte
// through head and tr, the bytes between them through printf.
std::string writing(std::string_view bytes) {
  const auto octal = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return std::string{'\\', static_cast<char>('0' + (b >> 6)),
                       static_cast<char>('0' + ((b >> 3) & 7)), static_cast<char>('0' + (b & 7))};
  };
  std::string code = "{ :";
  for (size_t at = 0; at < bytes.size();) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] == bytes[at]) ++end;
    if (end - at > 16) {
      code += "; head -c " + std::to_string(end - at) + " /dev/zero | tr '\\0' '" +
              octal(bytes[at]) + "'";
    } else {
      code += "; printf '";
      for (size_t i = at; i < end; ++i) code += octal(bytes[i]);
      code += "'";
    }
    at = end;
  }
  return code + "; }";
}

// `count` times the byte `c`.
std::string times(size_t count, char c) { return std::string(count, c); }

// What a run keeps of standard error: all of it up to 2 MiB, in the message
// of a failure too; past that its first and its last MiB at most, each cut
// where a character starts, around the line that counts the bytes left out.
TEST(ProcessRunner, StandardErrorIsKeptWholeUpTo2MiBElseItsFirstAndLastMiB) {
  struct Case {
    const char* name;
    size_t size;
    std::optional<size_t> leftOut;
  };
  // The probe's pattern, written in pieces of uneven size, so that the cuts
  // fall inside reads.
  const std::vector<Case> sizes = {
      {"2 MiB less a byte", 2 * kMiB - 1, std::nullopt},
      {"2 MiB", 2 * kMiB, std::nullopt},
      {"2 MiB and a byte", 2 * kMiB + 1, 1},
      {"5 MiB and 3 bytes", 5 * kMiB + 3, 3 * kMiB + 3},
  };
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.name);
    const std::string written = patternText(c.size, 'e');
    const std::string kept = c.leftOut
                                 ? written.substr(0, kMiB) + "\n[" + std::to_string(*c.leftOut) +
                                       " bytes left out]\n" + written.substr(c.size - kMiB)
                                 : written;
    const auto failure = failureOf<PlainFailure>([&] {
      runner.runCommandThrow(
          "/bin/bash", {"-c", "\"$0\" pattern err " + std::to_string(c.size) + "; exit 3", kProbe});
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(difference(failure->message, kept), "");
  }

  // A character that a cut would split goes with the bytes left out.
  const std::string e2 = "\xC3\xA9";          // U+00E9
  const std::string e3 = "\xE2\x82\xAC";      // U+20AC
  const std::string e4 = "\xF0\x9F\x98\x80";  // U+1F600
  struct Characters {
    const char* name;
    std::string written;
    std::string kept;
  };
  const std::vector<Characters> characters = {
      {"2 MiB with a character across the middle", times(kMiB - 1, 'a') + e2 + times(kMiB - 1, 'c'),
       times(kMiB - 1, 'a') + e2 + times(kMiB - 1, 'c')},
      {"the head's cut after 1 byte of 2, the tail's after 1 of 3",
       times(kMiB - 1, 'a') + e2 + times(1000, 'b') + e3 + times(kMiB - 2, 'c'),
       times(kMiB - 1, 'a') + "\n[1005 bytes left out]\n" + times(kMiB - 2, 'c')},
      {"the head's cut after 3 bytes of 4, the tail's after 1 of 4",
       times(kMiB - 3, 'a') + e4 + times(1000, 'b') + e4 + times(kMiB - 3, 'c'),
       times(kMiB - 3, 'a') + "\n[1008 bytes left out]\n" + times(kMiB - 3, 'c')},
      {"characters that end and start at the cuts",
       times(kMiB - 2, 'a') + e2 + times(1000, 'b') + e3 + times(kMiB - 3, 'c'),
       times(kMiB - 2, 'a') + e2 + "\n[1000 bytes left out]\n" + e3 + times(kMiB - 3, 'c')},
  };
  for (const Characters& c : characters) {
    SCOPED_TRACE(c.name);
    const RunResult result = runner.runCommand("/bin/bash", {"-c", writing(c.written) + " >&2"});
    EXPECT_EQ(difference(result.standardError, c.kept), "");
  }
}

// Every byte of standard error is checked, those left out too: a fault is
// reported at its offset in the whole stream, and the failure carries what
// was kept. Standard output is still checked first.
TEST(ProcessRunner, FaultsAreFoundInWhatIsLeftOutAtTheirOffsetInTheWholeStream) {
  struct Case {
    const char* name;
    std::string standardOutput;
    std::string standardError;
    std::string textForm;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"a byte that is never UTF-8 in the middle", "",
       times(kMiB + 100, 'a') + "\xFF" + times(kMiB + 100, 'b'),
       "FormatException: Invalid UTF-8 byte (at offset 1048676)",
       times(kMiB, 'a') + "\n[201 bytes left out]\n" + times(kMiB, 'b')},
      {"a sequence cut short in the middle", "",
       times(3 * kMiB, 'a') + "\xE2\x82(" + times(kMiB, 'b'),
       "FormatException: Missing extension byte (at offset 3145728)",
       times(kMiB, 'a') + "\n[2097155 bytes left out]\n" + times(kMiB, 'b')},
      {"an overlong sequence in the tail", "", times(3 * kMiB, 'a') + "\xC0\xAF" + times(10, 'b'),
       "FormatException: Overlong encoding (at offset 3145728)",
       times(kMiB, 'a') + "\n[1048588 bytes left out]\n" + times(kMiB - 12, 'a') + "\xC0\xAF" +
           times(10, 'b')},
      {"a sequence unfinished at the end", "", times(3 * kMiB, 'a') + "\xF0\x9F\x98",
       "FormatException: Unfinished UTF-8 octet sequence (at offset 3145728)",
       times(kMiB, 'a') + "\n[1048579 bytes left out]\n" + times(kMiB - 3, 'a') + "\xF0\x9F\x98"},
      {"standard output's fault first", "x\xFF", times(kMiB + 100, 'a') + "\xFF" + times(kMiB, 'b'),
       "FormatException: Invalid UTF-8 byte (at offset 1)", "x\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = failureOf<FormatFailure>([&] {
      runner.runCommandThrow("/bin/bash", {"-c", writing(c.standardOutput) + "; " +
                                                     writing(c.standardError) + " >&2; exit 1"});
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->textForm(), c.textForm);
    EXPECT_EQ(difference(failure->source, c.source), "");
  }
}

// Standard output that the run keeps is bounded: one byte past the bound,
// the run fails once the program has ended, after the UTF-8 check and in
// place of the exit code's failure. Only the kept output is bounded.
TEST(ProcessRunner, KeptStandardOutputEndsAtItsBound) {
  ASSERT_EQ(kKeptOutputBound, size_t{268435456});
  struct Case {
    const char* name;
    std::string script;
    StandardOutput output;
    std::string_view boundFailure;
    // The thrown failure's text form; "" for a result.
    std::string failure;
  };
  const std::string bound = std::to_string(kKeptOutputBound);
  const std::string past = std::to_string(kKeptOutputBound + 1);
  const std::string flood = " /dev/zero | tr '\\0' o";
  const std::vector<Case> cases = {
      {"just at the bound", "head -c " + bound + flood, StandardOutput::Keep, {}, ""},
      {"just past the bound",
       "head -c " + past + flood,
       StandardOutput::Keep,
       {},
       "Exception: /bin/bash wrote more than 268435456 bytes to standard output"},
      {"past the bound, in the caller's words", "head -c " + past + flood, StandardOutput::Keep,
       "too much", "Exception: too much"},
      {"past the bound from a failed program",
       "head -c " + past + flood + "; echo boom >&2; exit 3",
       StandardOutput::Keep,
       {},
       "Exception: /bin/bash wrote more than 268435456 bytes to standard output"},
      {"a fault past the bound",
       "head -c " + past + flood + "; printf '\\377'",
       StandardOutput::Keep,
       {},
       "FormatException: Invalid UTF-8 byte (at offset 268435457)"},
      {"a fault on standard error",
       "head -c " + past + flood + "; printf '\\377' >&2",
       StandardOutput::Keep,
       {},
       "FormatException: Invalid UTF-8 byte (at offset 0)"},
      {"past the bound, only checked",
       "head -c " + past + flood,
       StandardOutput::CheckOnly,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.output = c.output;
    options.outputBoundFailure = c.boundFailure;
    std::optional<RunResult> result;
    std::string failure;
    try {
      result = runner.runCommandThrow("/bin/bash", {"-c", c.script}, options);
    } catch (const Failure& thrown) {
      failure = thrown.textForm();
    }
    EXPECT_EQ(failure, c.failure);
    if (!result) continue;
    const size_t kept = c.output == StandardOutput::Keep ? kKeptOutputBound : 0;
    EXPECT_EQ(result->standardOutput.size(), kept);
    EXPECT_EQ(static_cast<size_t>(
                  std::count(result->standardOutput.begin(), result->standardOutput.end(), 'o')),
              kept);
  }

  // Past the bound the program is neither cut short nor killed: it writes on
  // (a closed pipe would end it by SIGPIPE) and ends its own way.
  const TemporaryFolder folder;
  const std::string ended = folder.path() / "ended";
  EXPECT_TRUE(failureOf<PlainFailure>([&] {
    runner.runCommandThrow("/bin/bash",
                           {"-c", "head -c " + past + flood + "; printf more; : >\"$0\"", ended});
  }));
  EXPECT_TRUE(std::filesystem::exists(ended)) << "the program did not run to its end";
}

// Runs the bash code `script`, which starts a helper in the background and
// writes its pid (`$!`) to the file named by "$1"; gives the run's result and
// the helper's pid.
struct HelperRun {
  RunResult result;
  pid_t helper = 0;
};
// For its life, the test process adopts the orphans of its runs, as the tool
// does, where the system lets it (qemu-user does not): the runner then finds
// them below itself instead of in the program's group.
class ScopedSubreaper {
 public:
  ScopedSubreaper() { (void)prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ScopedSubreaper() { (void)prctl(PR_SET_CHILD_SUBREAPER, 0); }
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
};

HelperRun runLeavingAHelper(const std::string& script, const RunOptions& options = {}) {
  const TemporaryFolder folder;
  const std::string pidFile = folder.path() / "helper.pid";
  RunResult result = runner.runCommand("/bin/bash", {"-c", script, "bash", pidFile}, options);
  std::ifstream in(pidFile);
  pid_t helper = 0;
  in >> helper;
  return {std::move(result), helper};
}

// A helper that a successful program leaves running with the pipes open (an
// agent, a session server) holds nothing: the run returns once the program
// has ended, with what it wrote, and the helper lives on, unless the run
// leaves nothing. One that a failed program leaves is ended with it, so that
// nothing of a failed run writes on while its caller puts things right.
TEST(ProcessRunner, HelperOfASuccessStaysAndHelperOfAFailureIsEnded) {
  struct Case {
    int status;
    Leftovers leftovers;
    bool stays;
  };
  const Case cases[] = {{0, Leftovers::StayAfterSuccess, true},
                        {3, Leftovers::StayAfterSuccess, false},
                        {0, Leftovers::None, false},
                        {3, Leftovers::None, false}};
  const ScopedSubreaper adopting;
  for (const Case& c : cases) {
    SCOPED_TRACE("exit " + std::to_string(c.status) + (c.stays ? ", stays" : ", ended"));
    RunOptions options;
    options.leftovers = c.leftovers;
    const auto [result, helper] = runLeavingAHelper(
        "sleep 60 & echo $! >\"$1\"; echo out; echo err >&2; exit " + std::to_string(c.status),
        options);
    EXPECT_EQ(result.exitCode, c.status);
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err\n");
    ASSERT_GT(helper, 0);
    EXPECT_EQ(isRunning(helper), c.stays);
    kill(helper, SIGKILL);
  }
}

// A helper that keeps writing after the program ended cannot hold the run:
// what it writes within the bound is kept, the rest is not waited for (its
// next write after the run finds the pipe closed). The program ends once the
// helper has written, so that its first line is there to be read however
// late a busy machine runs the tool.
TEST(ProcessRunner, HelperThatKeepsWritingDoesNotHoldTheRun) {
  const auto [result, helper] = runLeavingAHelper(
      "mkfifo \"$1.hb\"; (echo hb >&2; : >\"$1.hb\"; while :; do sleep 0.05; echo hb >&2; done) & "
      "echo $! >\"$1\"; read -r _ <\"$1.hb\"; echo listing");
  ASSERT_GT(helper, 0);
  kill(helper, SIGKILL);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardOutput, "listing\n");
  EXPECT_TRUE(result.standardError.starts_with("hb\n")) << result.standardError;
}

// A failed program whose group holds a process that ignores SIGTERM: the
// process is killed a second later, and the run returns only then; found
// below the tool where it adopts orphans, in the program's group where it
// does not.
TEST(ProcessRunner, WhatAFailedRunLeavesIgnoringSigtermIsKilled) {
  for (const bool adopt : {false, true}) {
    SCOPED_TRACE(adopt ? "adopting orphans" : "orphans go to init");
    std::optional<ScopedSubreaper> adopting;
    if (adopt) adopting.emplace();
    const auto [result, helper] = runLeavingAHelper(
        "(trap '' TERM; exec sleep 60) >/dev/null 2>&1 & echo $! >\"$1\"; exit 1");
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_GT(helper, 0);
    EXPECT_FALSE(isRunning(helper));
  }
}

// A descendant that is still writing when the program ends is read to its
// end: the grace after the program's end starts anew with every chunk.
TEST(ProcessRunner, DescendantStillWritingIsReadToItsEnd) {
  constexpr size_t kSize = 3 << 20;
  const TemporaryFolder folder;
  const std::string started = folder.path() / "started";
  // The program ends once the descendant has begun to write.
  const RunResult result = runner.runCommand(
      "/bin/bash", {"-c", "mkfifo '" + started + "'; (printf x; : >'" + started + "'; head -c " +
                              std::to_string(kSize - 1) +
                              " /dev/zero | tr '\\0' x) & read -r _ <'" + started + "'; exit 0"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardOutput.size(), kSize);
  EXPECT_EQ(static_cast<size_t>(
                std::count(result.standardOutput.begin(), result.standardOutput.end(), 'x')),
            kSize);
}

// Without a terminal whose foreground it shares, the program leads a process
// group of its own, which the tool can signal as a whole; in that foreground
// it stays in the tool's group (see the terminal tests of cancellation).
TEST(ProcessRunnerDeathTest, ProgramLeadsAGroupOfItsOwnWithoutATerminal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (setsid() < 0) std::_Exit(3);
        const RunResult result = runner.runCommand(
            "/bin/sh",
            {"-c", "echo $$; ps -o pgid= -p $$ 2>/dev/null || cut -d' ' -f5 /proc/$$/stat"});
        std::istringstream lines{std::string(result.standardOutput)};
        long pid = 0;
        long group = 0;
        lines >> pid >> group;
        (void)std::fprintf(stderr, "%s",
                           pid > 0 && pid == group && group != getpgrp() ? "own" : "shared");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^own$");
}

// A helper that goes on printing after the program ended keeps the run
// reading while its output comes, a chunk at least every grace: each chunk
// renews the grace, up to the pipes' bound.
TEST(ProcessRunner, OutputThatKeepsComingAfterTheEndRenewsTheGrace) {
  const RunResult result = ProcessRunner().runCommand(
      "/bin/bash", {"-c", "( for i in $(seq 20); do echo $i; sleep 0.02; done ) & exit 0"});
  std::string expected;
  for (int i = 1; i <= 20; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(result.standardOutput, expected);
  EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
}  // namespace dravelin
