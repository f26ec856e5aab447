// SPDX-License-Identifier: Apache-2.0
#include "lib/cancellation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands/command.h"
#include "lib/file_descriptor.h"
#include "lib/process_runner.h"
#include "lib/tool.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

const std::string kProbe = DRAVELIN_CHILD_PROBE;
const std::string kPrograms = DRAVELIN_TEST_PROGRAMS;

constexpr int kCancellingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The process id that the probe wrote on the first line of its marker.
pid_t probeId(const std::string& markerText) {
  std::istringstream in(markerText);
  std::string word;
  pid_t pid = 0;
  in >> word >> pid;
  return word == "pid" ? pid : 0;
}

// A command that runs the test's action, so that the action runs inside the
// tool with the tool's own handling of signals and its one way out.
class ActionCommand : public Command {
 public:
  explicit ActionCommand(std::function<void(const ProcessRunner&)> action)
      : action(std::move(action)) {}
  std::string name() const override { return "act"; }
  std::string description() const override { return "Runs the test's action."; }
  void run(const ArgumentResults&, const ProcessRunner& runner, Output&,
           Cancellation&) const override {
    action(runner);
  }
  void runWithPSDK(const ArgumentResults&, const TavrinPsdk&, Output&,
                   Cancellation&) const override {}

 private:
  std::function<void(const ProcessRunner&)> action;
};

// Runs `action` as the tool runs a command, started in the foreground with
// the three signals at their default action, SIGPIPE ignored, and `blocked`
// in its signal mask, as a parent may leave it. Death tests run it in a
// process of their own, which must not come back from it.
[[noreturn]] void runAsTool(const std::function<void(const ProcessRunner&)>& action,
                            int blocked = 0) {
  // A disposition that did not take shows as the wrong end of the test.
  for (const int signalNumber : kCancellingSignals) (void)signal(signalNumber, SIG_DFL);
  (void)signal(SIGPIPE, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  if (blocked != 0) sigaddset(&mask, blocked);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  CommandList commands;
  commands.push_back(std::make_unique<ActionCommand>(action));
  std::_Exit(runTool({"act"}, commands));
}

std::vector<std::string> signalParent(int signalNumber, int count, const std::string& marker) {
  return {"signal-parent", std::to_string(signalNumber), std::to_string(count), marker};
}

// Each death test forks a process that plays the tool, so the test process
// is never killed. The fork sees the folder the test made, which a run of
// the test binary anew (the "threadsafe" style) would not; the test process
// has no other thread, so forking it is safe.
class CancellationDeathTest : public ::testing::Test {
 protected:
  CancellationDeathTest() { GTEST_FLAG_SET(death_test_style, "fast"); }

  const TemporaryFolder folder;
  const std::string marker = folder.path() / "marker";
};

// Also when the parent left the signal blocked: the tool unblocks the
// signals it handles.
TEST_F(CancellationDeathTest, SignalReachesTheProgramWhichEndsBeforeTheToolEndsByIt) {
  for (const int signalNumber : kCancellingSignals) {
    for (const int blocked : {0, signalNumber}) {
      SCOPED_TRACE(strsignal(signalNumber) + std::string(blocked != 0 ? ", blocked at start" : ""));
      EXPECT_EXIT(runAsTool(
                      [&](const ProcessRunner& runner) {
                        runner.runCommand(kProbe, signalParent(signalNumber, 1, marker));
                      },
                      blocked),
                  ::testing::KilledBySignal(signalNumber), "");
      const std::string text = readFile(marker);
      const pid_t pid = probeId(text);
      EXPECT_EQ(text, "pid " + std::to_string(pid) + "\ngot 1\ndone\n");
      // The program has ended and been reaped: not left behind.
      ASSERT_GT(pid, 0);
      EXPECT_EQ(kill(pid, 0), -1);
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

TEST_F(CancellationDeathTest, SecondSignalIsPassedOnAndTheWaitGoesOn) {
  // The probe traps the first signal and keeps running until the second.
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    EXPECT_EXIT(runAsTool([&](const ProcessRunner& runner) {
                  runner.runCommand(kProbe, signalParent(signalNumber, 2, marker));
                }),
                ::testing::KilledBySignal(signalNumber), "");
    const std::string text = readFile(marker);
    EXPECT_EQ(text, "pid " + std::to_string(probeId(text)) + "\ngot 1\ngot 2\ndone\n");
  }
}

TEST_F(CancellationDeathTest, SignalIgnoredAtStartStaysIgnoredAndIsNotPassedOn) {
  for (const int signalNumber : kCancellingSignals) {
    SCOPED_TRACE(strsignal(signalNumber));
    EXPECT_EXIT(
        runAsTool([&](const ProcessRunner& runner) {
          (void)signal(signalNumber, SIG_IGN);
          // The program inherits the signal ignored, so the guard
          // never caught it; sent to the tool, it changes nothing.
          const RunResult disposition =
              runner.runCommand(kProbe, {"disposition", std::to_string(signalNumber)});
          const RunResult run = runner.runCommand(kProbe, signalParent(signalNumber, 0, marker));
          (void)std::fprintf(stderr, "%sexit %d\n", std::string(disposition.standardOutput).c_str(),
                             static_cast<int>(run.exitCode));
        }),
        ::testing::ExitedWithCode(0), "^ignored\nexit 0\n$");
    const std::string text = readFile(marker);
    EXPECT_EQ(text, "pid " + std::to_string(probeId(text)) + "\ndone\n");
  }
}

TEST_F(CancellationDeathTest, SignalRecordedBeforeTheRunStartsNothing) {
  // As a command that runs several programs sees it between two runs.
  const std::string touched = folder.path() / "touched";
  EXPECT_EXIT(runAsTool([&](const ProcessRunner& runner) {
                (void)raise(SIGTERM);
                try {
                  runner.runCommand("/usr/bin/touch", {touched});
                } catch (const Cancelled& cancelled) {
                  (void)std::fprintf(stderr, "cancelled by %d\n", cancelled.signalNumber());
                }
              }),
              ::testing::KilledBySignal(SIGTERM), "cancelled by 15");
  EXPECT_NE(access(touched.c_str(), F_OK), 0);
}

// The signal ends the tool only once the command has put things right and
// returned, whatever it declared in which order.
TEST_F(CancellationDeathTest, ToolFinishesItsWorkBeforeItEndsByTheSignal) {
  struct PutsRight {
    ~PutsRight() { (void)std::fprintf(stderr, "restored\n"); }
  };
  EXPECT_EXIT(runAsTool([&](const ProcessRunner& runner) {
                const PutsRight guard;
                try {
                  runner.runCommand(kProbe, signalParent(SIGHUP, 1, marker));
                } catch (const Cancelled& cancelled) {
                  (void)std::fprintf(stderr, "cancelled by %d\n", cancelled.signalNumber());
                  throw;
                }
              }),
              ::testing::KilledBySignal(SIGHUP), "cancelled by 1\nrestored");
  const std::string text = readFile(marker);
  EXPECT_EQ(text, "pid " + std::to_string(probeId(text)) + "\ngot 1\ndone\n");
}

// A command that ends in a cancellation with no guard left to raise it.
class CancelledCommand : public Command {
 public:
  std::string name() const override { return "cancelled"; }
  std::string description() const override { return "Ends in a cancellation."; }
  void run(const ArgumentResults&, const ProcessRunner&, Output& output,
           Cancellation&) const override {
    output.print("not shown");
    throw Cancelled(SIGTERM);
  }
  void runWithPSDK(const ArgumentResults&, const TavrinPsdk&, Output&,
                   Cancellation&) const override {}
};

TEST_F(CancellationDeathTest, ToolEndsByTheSignalOfACancellationThatReachesIt) {
  CommandList commands;
  commands.push_back(std::make_unique<CancelledCommand>());
  EXPECT_EXIT(std::_Exit(runTool({"cancelled"}, commands)), ::testing::KilledBySignal(SIGTERM),
              "^$");
}

// The tool as the session leader of a pseudo-terminal, as a terminal window
// or `ssh -t host dravelin ...` starts it, running the probe that counts the
// copies of one signal that reach it.
class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() {
    int master = -1;
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    terminal = FileDescriptor(master);
    terminalSlave = FileDescriptor(slave);
  }
  ~TerminalTest() override {
    if (tool > 0) {
      kill(tool, SIGKILL);
      waitpid(tool, nullptr, 0);
    }
  }
  TerminalTest(const TerminalTest&) = delete;
  TerminalTest& operator=(const TerminalTest&) = delete;

  // Forks the tool and waits until the probe it runs waits for the signal.
  void startTool(int signalNumber) {
    const std::vector<std::string> arguments{"count", std::to_string(signalNumber), marker};
    tool = fork();
    if (tool == 0) {
      terminal.close();
      // A session of its own with the terminal as its controlling terminal,
      // its process group in the terminal's foreground.
      if (setsid() < 0 || ioctl(terminalSlave.get(), TIOCSCTTY, 0) != 0) std::_Exit(3);
      runAsTool([&](const ProcessRunner& runner) { runner.runCommand(kProbe, arguments); });
    }
    ASSERT_GT(tool, 0);
    terminalSlave.close();
    ASSERT_TRUE(markerHolds("pid ")) << "the probe did not start";
  }

  bool markerHolds(const std::string& line) const {
    return whenFolderShows(folder.path(),
                           [&] { return readFile(marker).find(line) != std::string::npos; });
  }

  // The tool ended by `signalNumber`, and the probe got exactly one copy.
  void expectEndedBy(int signalNumber) {
    const std::optional<int> status = endOfChild(tool);
    ASSERT_TRUE(status) << "the tool did not end";
    tool = 0;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signalNumber) << "status " << *status;
    const std::string text = readFile(marker);
    EXPECT_EQ(text, "pid " + std::to_string(probeId(text)) + "\ngot 1\nreceived 1\n");
  }

  FileDescriptor terminal;
  FileDescriptor terminalSlave;
  const TemporaryFolder folder;
  const std::string marker = folder.path() / "marker";
  pid_t tool = 0;
};

TEST_F(TerminalTest, CtrlCReachesTheProgramOnceAndEndsTheTool) {
  startTool(SIGINT);
  // Two copies pending at once would be one: the tool is held stopped while
  // the terminal's copy reaches the program, and handles its own copy only
  // once the program has taken that one.
  ASSERT_EQ(kill(tool, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, WUNTRACED), tool);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(write(terminal.get(), "\x03", 1), 1);
  ASSERT_TRUE(markerHolds("got 1\n")) << "Ctrl-C did not reach the program";
  ASSERT_EQ(kill(tool, SIGCONT), 0);
  expectEndedBy(SIGINT);
}

TEST_F(TerminalTest, SignalSentToTheToolAloneIsPassedOn) {
  startTool(SIGINT);
  ASSERT_EQ(kill(tool, SIGINT), 0);
  expectEndedBy(SIGINT);
}

// The kernel sends a hangup to the session leader only: the program hears of
// it from the tool.
TEST_F(TerminalTest, HangupIsPassedOnByTheSessionLeader) {
  startTool(SIGHUP);
  terminal.close();
  expectEndedBy(SIGHUP);
}

// In the terminal's foreground the program shares the tool's process group,
// which the tool never signals as a whole. What a run that leaves nothing
// left behind is found from the tool's own children down instead: a
// grandchild that ignores SIGTERM, SIGINT and SIGHUP, orphaned only when the
// kill sweep ends its parent, is ended too before the run returns, and the
// tool itself is spared.
TEST_F(TerminalTest, WhatARunLeavesInTheForegroundIsEndedDownToTheLastOrphan) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    GTEST_SKIP() << "the system does not let a process adopt orphans (qemu-user): the tool's "
                    "own group then holds nothing it can tell from others";
  }
  (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
  const std::string helperFile = folder.path() / "helper";
  tool = fork();
  if (tool == 0) {
    terminal.close();
    if (setsid() < 0 || ioctl(terminalSlave.get(), TIOCSCTTY, 0) != 0) std::_Exit(3);
    runAsTool([&](const ProcessRunner& runner) {
      RunOptions options;
      options.leftovers = Leftovers::None;
      const RunResult result = runner.runCommand(
          "/bin/bash",
          {"-c", "mkfifo '" + helperFile +
                     ".ready'\n"
                     "( trap '' TERM INT HUP; ( trap '' TERM INT HUP; exec >/dev/null 2>&1; "
                     "echo $BASHPID >'" +
                     helperFile + "'; : >'" + helperFile +
                     ".ready'; while :; do sleep 0.1; done ) & wait ) >/dev/null 2>&1 &\n"
                     "read -r _ <'" +
                     helperFile + ".ready'; exit 1"},
          options);
      // A zombie writes nothing more, whoever is to reap it: an orphan that
      // was a grandchild's when it died is the tool's to reap only later.
      const std::string helper = readFile(helperFile);
      const bool gone = !helper.empty() && !isRunning(std::stoi(helper));
      std::_Exit(result.exitCode == 1 && gone ? 0 : 4);
    });
  }
  ASSERT_GT(tool, 0);
  terminalSlave.close();
  const std::optional<int> status = endOfChild(tool);
  ASSERT_TRUE(status) << "the tool did not end";
  tool = 0;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "status " << *status << ": the orphan outlived the run";
  const std::string helper = readFile(helperFile);
  if (!helper.empty()) kill(std::stoi(helper), SIGKILL);
}

// In the terminal's foreground the program shares the tool's process group,
// so it may read the terminal, as sudo does to ask for a password.
TEST_F(TerminalTest, ProgramInTheForegroundCanReadTheTerminal) {
  tool = fork();
  if (tool == 0) {
    terminal.close();
    if (setsid() < 0 || ioctl(terminalSlave.get(), TIOCSCTTY, 0) != 0) std::_Exit(3);
    runAsTool([&](const ProcessRunner& runner) {
      const RunResult result = runner.runCommand(
          "/bin/bash",
          {"-c", "echo asking >'" + marker + "'; read -r word </dev/tty; echo \"$word\""});
      std::_Exit(result.standardOutput == "secret\n" && result.exitCode == 0 ? 0 : 4);
    });
  }
  ASSERT_GT(tool, 0);
  terminalSlave.close();
  ASSERT_TRUE(markerHolds("asking")) << "the program did not start";
  ASSERT_EQ(write(terminal.get(), "secret\n", 7), 7);
  const std::optional<int> status = endOfChild(tool);
  ASSERT_TRUE(status) << "the tool did not end";
  tool = 0;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

// A tool started in the background of its terminal runs the program in a
// group of its own, which the kernel stops when it reads the terminal; the
// tool says why nothing happens, and a cancellation still ends both.
TEST_F(TerminalTest, ProgramThatWantsTheTerminalInTheBackgroundIsNamed) {
  const std::string errors = folder.path() / "errors";
  tool = fork();
  if (tool == 0) {
    terminal.close();
    if (setsid() < 0 || ioctl(terminalSlave.get(), TIOCSCTTY, 0) != 0) std::_Exit(3);
    // Another group takes the terminal's foreground, as a shell's own does
    // when it starts a job in the background.
    const pid_t shell = fork();
    if (shell == 0) {
      setpgid(0, 0);
      pause();
      std::_Exit(0);
    }
    setpgid(shell, shell);
    if (tcsetpgrp(terminalSlave.get(), shell) != 0) std::_Exit(4);
    const int errorFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (errorFile < 0 || dup2(errorFile, STDERR_FILENO) < 0) std::_Exit(5);
    runAsTool([&](const ProcessRunner& runner) {
      RunOptions options;
      options.slowCancelNotice = "slow\n";
      options.terminalNotice = "wants the terminal\n";
      runner.runCommand("/bin/bash", {"-c", "echo asking >'" + marker + "'; read -r x </dev/tty"},
                        options);
    });
  }
  ASSERT_GT(tool, 0);
  terminalSlave.close();
  ASSERT_TRUE(markerHolds("asking")) << "the program did not start";
  EXPECT_TRUE(whenFolderShows(folder.path(), [&] {
    return readFile(errors) == "wants the terminal\n";
  })) << readFile(errors);
  ASSERT_EQ(kill(tool, SIGINT), 0);
  const std::optional<int> status = endOfChild(tool);
  ASSERT_TRUE(status) << "the tool did not end";
  tool = 0;
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "status " << *status;
}

// Snapshot of one signal's disposition.
struct Disposition {
  void (*handler)(int);
  int flags;
  bool operator==(const Disposition&) const = default;
};

Disposition dispositionOf(int signalNumber) {
  struct sigaction action {};
  sigaction(signalNumber, nullptr, &action);
  return {action.sa_handler, action.sa_flags};
}

void noteSignal(int) {}

// A notice is due a second after the later of the cancel and the start of
// the wait it describes, and is given once: a wait that begins long after
// the cancel and takes a moment says nothing.
TEST(WaitNoticeTest, IsDueASecondAfterTheLaterOfTheCancelAndTheWaitsStart) {
  Cancellation cancellation;
  {
    const WaitNotice beforeTheCancel(cancellation, "waiting\n");
    EXPECT_EQ(beforeTheCancel.msUntilDue(), -1) << "nothing is pending without a cancel";
  }
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(cancellation.signal(), SIGTERM);
  const WaitNotice early(cancellation, "early\n");
  EXPECT_GT(early.msUntilDue(), 500);
  EXPECT_LE(early.msUntilDue(), 1000);
  // Time passes: the cancel lies more than a second back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(early.msUntilDue(), 0);
  const WaitNotice late(cancellation, "late\n");
  EXPECT_GT(late.msUntilDue(), 500) << "due at once for a wait that only began now";
  const WaitNotice silent(cancellation, "");
  EXPECT_EQ(silent.msUntilDue(), -1);
  // Given once; what it writes goes to standard error, which the test
  // holds in a pipe.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const FileDescriptor readEnd(pipeFds[0]);
  const int savedError = dup(STDERR_FILENO);
  dup2(pipeFds[1], STDERR_FILENO);
  close(pipeFds[1]);
  WaitNotice given(cancellation, "given\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  given.giveIfDue();
  given.giveIfDue();
  dup2(savedError, STDERR_FILENO);
  close(savedError);
  char text[32] = {};
  EXPECT_EQ(read(readEnd.get(), text, sizeof text), 6);
  EXPECT_STREQ(text, "given\n");
  EXPECT_EQ(given.msUntilDue(), -1);
}

TEST(CancellationHandling, WithoutASignalChangesNothingOutsideItsLife) {
  struct sigaction saved[3];
  for (size_t i = 0; i < 3; ++i) sigaction(kCancellingSignals[i], nullptr, &saved[i]);
  struct sigaction handled {};
  handled.sa_handler = noteSignal;
  handled.sa_flags = SA_NODEFER;
  sigaction(SIGINT, &handled, nullptr);
  ASSERT_NE(signal(SIGTERM, SIG_DFL), SIG_ERR);
  ASSERT_NE(signal(SIGHUP, SIG_IGN), SIG_ERR);
  const Disposition before[] = {dispositionOf(SIGINT), dispositionOf(SIGTERM),
                                dispositionOf(SIGHUP)};
  sigset_t maskBefore;
  sigprocmask(SIG_BLOCK, nullptr, &maskBefore);

  {
    Cancellation cancellation;
    const ProcessRunner runner(cancellation);
    EXPECT_NE(dispositionOf(SIGINT), before[0]);
    EXPECT_NE(dispositionOf(SIGTERM), before[1]);
    EXPECT_EQ(dispositionOf(SIGHUP), before[2]);
    // The program starts with the caught signals at their default action
    // and the ignored one still ignored, and the run gives what it gives
    // without a guard.
    for (const auto& [signalNumber, expected] : std::vector<std::pair<int, std::string>>{
             {SIGINT, "default\n"}, {SIGTERM, "default\n"}, {SIGHUP, "ignored\n"}}) {
      const RunResult result =
          runner.runCommand(kProbe, {"disposition", std::to_string(signalNumber)});
      EXPECT_EQ(result.standardOutput, expected);
      EXPECT_EQ(result.exitCode, 0);
    }
    const RunResult result = runner.runCommand(kPrograms + "/exit_with.sh", {"3", "err", "out"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.standardOutput, "out");
    EXPECT_EQ(result.standardError, "err");
    EXPECT_EQ(cancellation.signal(), 0);
  }

  EXPECT_EQ(dispositionOf(SIGINT), before[0]);
  EXPECT_EQ(dispositionOf(SIGTERM), before[1]);
  EXPECT_EQ(dispositionOf(SIGHUP), before[2]);
  sigset_t maskAfter;
  sigprocmask(SIG_BLOCK, nullptr, &maskAfter);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    EXPECT_EQ(sigismember(&maskAfter, signalNumber), sigismember(&maskBefore, signalNumber))
        << signalNumber;
  }
  for (size_t i = 0; i < 3; ++i) sigaction(kCancellingSignals[i], &saved[i], nullptr);
}

}  // namespace
}  // namespace dravelin
