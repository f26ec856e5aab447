// SPDX-License-Identifier: Apache-2.0
// The process runner against programs that misbehave: floods on one or both
// streams, streams closed early, deaths by signal, output that is not UTF-8,
// and a tool started with its standard descriptors closed. Each test fails
// when the runner loses or mixes up bytes, hangs (the probe gives up after a
// minute with SIGALRM), reports success for a failure, or leaks a descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/failures.h"
#include "lib/process_runner.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

const std::string kPrograms = DRAVELIN_TEST_PROGRAMS;
const std::string kProbe = DRAVELIN_CHILD_PROBE;

const ProcessRunner runner;

constexpr size_t kMiB = 1 << 20;

// What a run keeps of standard error when the program wrote `text`, all
// ASCII: all of it up to 2 MiB, else its first and last MiB around the line
// that counts the bytes left out.
std::string keptError(const std::string& text) {
  if (text.size() <= 2 * kMiB) return text;
  return text.substr(0, kMiB) + "\n[" + std::to_string(text.size() - 2 * kMiB) +
         " bytes left out]\n" + text.substr(text.size() - kMiB);
}

TEST(ProcessRunnerFaults, SixtyFourMebibytesOnOneStreamWhileTheOtherStaysSilent) {
  for (const std::string where : {"err", "out"}) {
    SCOPED_TRACE(where);
    const RunResult result =
        runner.runCommandThrow(kProbe, {"pattern", where, std::to_string(64 * kMiB)});
    const bool toOutput = where == "out";
    EXPECT_EQ(difference(result.standardOutput, toOutput ? patternText(64 * kMiB, 'o') : ""), "");
    EXPECT_EQ(
        difference(result.standardError, toOutput ? "" : keptError(patternText(64 * kMiB, 'e'))),
        "");
  }
}

TEST(ProcessRunnerFaults, BothStreamsAtOnceInterleavedInUnevenPieces) {
  const RunResult result =
      runner.runCommandThrow(kProbe, {"pattern", "both", std::to_string(64 * kMiB)});
  EXPECT_EQ(difference(result.standardOutput, patternText(64 * kMiB, 'o')), "");
  EXPECT_EQ(difference(result.standardError, keptError(patternText(64 * kMiB, 'e'))), "");
}

TEST(ProcessRunnerFaults, StreamClosedEarlyWhileTheOtherGoesOn) {
  const std::string early = "closed early\n";
  const RunResult outClosed =
      runner.runCommandThrow(kProbe, {"close", "out", std::to_string(8 * kMiB)});
  EXPECT_EQ(outClosed.standardOutput, early);
  EXPECT_EQ(difference(outClosed.standardError, keptError(patternText(8 * kMiB, 'e'))), "");

  const RunResult errClosed =
      runner.runCommandThrow(kProbe, {"close", "err", std::to_string(8 * kMiB)});
  EXPECT_EQ(difference(errClosed.standardOutput, patternText(8 * kMiB, 'o')), "");
  EXPECT_EQ(errClosed.standardError, early);
}

TEST(ProcessRunnerFaults, ExitStatusIsTakenAfterBothStreamsHaveEnded) {
  // The program closes both streams and exits only later: the runner must
  // still wait for its real status, not take the end of the streams for it.
  const RunResult result = runner.runCommand(kProbe, {"close-both", "7"});
  EXPECT_EQ(result.exitCode, 7);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "");
  EXPECT_THROW(runner.runCommandThrow(kProbe, {"close-both", "7"}), PlainFailure);
}

TEST(ProcessRunnerFaults, DeathBySignalKeepsWhatWasWrittenAndIsNoSuccess) {
  struct Case {
    std::string mode;
    int signal;
  };
  for (const auto& [mode, signal] : std::vector<Case>{{"crash", SIGSEGV}, {"kill", SIGKILL}}) {
    SCOPED_TRACE(mode);
    const RunResult result = runner.runCommand(kProbe, {mode});
    EXPECT_EQ(result.exitCode, 128 + signal);
    EXPECT_EQ(result.standardOutput, "partial");
    EXPECT_EQ(result.standardError, "partial");
    try {
      runner.runCommandThrow(kProbe, {mode});
      ADD_FAILURE() << "a program killed by a signal counted as a success";
    } catch (const PlainFailure& failure) {
      EXPECT_EQ(failure.message, "partial");
    }
  }
}

TEST(ProcessRunnerFaults, EveryKindOfUtf8FaultOnEachStreamWithItsByteOffset) {
  // Ten bytes of valid UTF-8 (eight characters) before each fault, so that
  // an offset counted in characters shows.
  const std::string before = "caf\xC3\xA9 \xE2\x82\xAC ";
  struct Case {
    std::string description;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"Missing extension byte", "\xC3(x"},
      {"Unexpected extension byte", "\x80x"},
      {"Invalid UTF-8 byte", "\xFFx"},
      {"Overlong encoding", "\xC0\xAFx"},
      {"Out of unicode range", "\xF4\x90\x80\x80x"},
      {"Encoded surrogate", "\xED\xA0\x80x"},
      {"Unfinished UTF-8 octet sequence", "\xE2\x82"},
  };
  const std::string exitWith = kPrograms + "/exit_with.sh";
  for (const auto& [description, fault] : cases) {
    const std::string bytes = before + fault;
    const std::string textForm = "FormatException: " + description + " (at offset 10)";
    for (const std::string stream : {"out", "err"}) {
      SCOPED_TRACE(::testing::Message() << description << " on " << stream);
      // exit_with.sh STATUS STDERR STDOUT; the other stream holds valid text.
      const std::vector<std::string> arguments = stream == "out"
                                                     ? std::vector<std::string>{"0", "fine", bytes}
                                                     : std::vector<std::string>{"0", bytes, "fine"};
      try {
        runner.runCommandThrow(exitWith, arguments);
        ADD_FAILURE() << "output that is not UTF-8 was accepted";
      } catch (const FormatFailure& failure) {
        EXPECT_EQ(failure.message, description);
        EXPECT_EQ(failure.position, 10);
        EXPECT_EQ(failure.sourceKind, FormatFailure::Source::Bytes);
        EXPECT_EQ(failure.source, bytes);
        EXPECT_EQ(failure.textForm(), textForm);
      }
    }
  }
}

TEST(ProcessRunnerFaults, Utf8FaultFarIntoALargeStreamIsFoundAtItsOffset) {
  // Past the first 64 KiB read, and not on an eight-byte boundary.
  const std::string bytes = std::string(70001, 'a') + "\xED\xBF\xBF";
  try {
    runner.runCommandThrow(kPrograms + "/exit_with.sh", {"0", "", bytes});
    ADD_FAILURE() << "output that is not UTF-8 was accepted";
  } catch (const FormatFailure& failure) {
    EXPECT_EQ(failure.message, "Encoded surrogate");
    EXPECT_EQ(failure.position, 70001);
  }
}

// Closes some of descriptors 0 to 2 of the test process for the life of the
// object, as if the tool had been started without them.
class ScopedClosedDescriptors {
 public:
  explicit ScopedClosedDescriptors(std::vector<int> fds) : closed(std::move(fds)) {
    for (const int fd : closed) {
      saved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 10));
      close(fd);
    }
  }
  ~ScopedClosedDescriptors() {
    for (size_t i = 0; i < closed.size(); ++i) {
      dup2(saved[i], closed[i]);
      close(saved[i]);
    }
  }
  ScopedClosedDescriptors(const ScopedClosedDescriptors&) = delete;
  ScopedClosedDescriptors& operator=(const ScopedClosedDescriptors&) = delete;

 private:
  std::vector<int> closed;
  std::vector<int> saved;
};

TEST(ProcessRunnerFaults, ToolWithoutStandardDescriptorsStillGivesTheProgramThreePipes) {
  // A new pipe then lands on 0, 1 or 2, where placing the program's streams
  // must not overwrite it.
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1, 2}};
  for (const std::vector<int>& fds : cases) {
    std::optional<RunResult> descriptors;
    std::optional<RunResult> input;
    std::optional<RunResult> both;
    {
      const ScopedClosedDescriptors closedForNow(fds);
      descriptors = runner.runCommandThrow(kProbe, {"fds"});
      input = runner.runCommandThrow(kProbe, {"stdin"});
      both = runner.runCommandThrow(kProbe, {"pattern", "both", std::to_string(kMiB)});
    }
    SCOPED_TRACE("closed: " + std::to_string(fds.front()) + " to " + std::to_string(fds.back()));
    EXPECT_EQ(descriptors->standardOutput, "0 pipe\n1 pipe\n2 pipe\n");
    EXPECT_EQ(input->standardOutput, "pipe 0\n");
    EXPECT_EQ(difference(both->standardOutput, patternText(kMiB, 'o')), "");
    EXPECT_EQ(difference(both->standardError, patternText(kMiB, 'e')), "");
  }
}

}  // namespace
}  // namespace dravelin
