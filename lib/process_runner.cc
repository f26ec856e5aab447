// SPDX-License-Identifier: Apache-2.0
#include "lib/process_runner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "lib/cancellation.h"
#include "lib/failures.h"
#include "lib/file_descriptor.h"
#include "lib/utf8.h"

extern char** environ;

namespace dravelin {

namespace {

// A failed system call, thrown inside this file; runCommand turns it into the
// failure that fits the stage of the run.
struct SystemError {
  int errorCode;
};

struct Pipe {
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
};

// Keeps a pipe end off descriptors 0 to 2, which the program's standard
// streams take. When the tool was started with one of them closed, a new pipe
// end can land there; moved away, placing the streams never depends on which
// end sits where.
FileDescriptor aboveStandardStreams(FileDescriptor fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) throw SystemError{errno};
  return FileDescriptor(moved);
}

// Both ends are close-on-exec: the program gets only the ends placed on its
// standard streams.
Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw SystemError{errno};
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  return {aboveStandardStreams(std::move(readEnd)), aboveStandardStreams(std::move(writeEnd))};
}

// A pipe as large as the system allows an unprivileged user lets a program
// that prints much write ahead while the tool is busy, and the tool take it
// in a few large reads. The default size is fine too, so a refusal is no
// failure.
void widen(const Pipe& pipe) {
  constexpr int kPipeSize = 1 << 20;
  fcntl(pipe.readEnd.get(), F_SETPIPE_SZ, kPipeSize);
}

// The program's argument vector, pointing into the caller's strings.
class ArgumentVector {
 public:
  ArgumentVector(const std::string& executable, const std::vector<std::string>& arguments) {
    pointers.reserve(arguments.size() + 2);
    add(executable);
    for (const std::string& argument : arguments) add(argument);
    pointers.push_back(nullptr);
  }

  char* const* get() const { return pointers.data(); }

 private:
  void add(const std::string& text) {
    // A NUL byte would silently cut the argument short.
    if (text.find('\0') != std::string::npos) throw SystemError{EINVAL};
    pointers.push_back(const_cast<char*>(text.c_str()));
  }

  std::vector<char*> pointers;
};

// close_range came with Linux 5.9, and an older container's seccomp policy
// may refuse it. Closing the one descriptor that can never be open tells
// whether the tool may use it, for the price of one system call.
bool kernelClosesRanges() { return close_range(~0U, ~0U, 0) == 0; }

// Where no range can be closed, every descriptor above the standard
// streams that is still open across exec, such as one the tool inherited, is
// marked close-on-exec before the start instead. The tool is single-threaded,
// so nothing opens a descriptor meanwhile.
void markDescriptorsCloseOnExec() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) throw SystemError{errno};
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd <= STDERR_FILENO || fd == own) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

// Everything the child needs, prepared by the parent: between vfork and exec
// the child may only make system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* environment;
  int standardInput;
  int standardOutput;
  int standardError;
  // The close-on-exec pipe on which a failed start sends its errno.
  int startReport;
  bool closeRanges;
  // Whether the program leads a process group of its own.
  bool ownGroup;
  // The tool's process id, which the program checks once it has asked to
  // hear of the tool's death: a tool that died before that asks in vain.
  pid_t parent;
};

// Closes every descriptor above the standard streams but `keep`.
bool closeAllAboveStandardStreamsBut(int keep) noexcept {
  const auto first = static_cast<unsigned>(STDERR_FILENO + 1);
  const auto kept = static_cast<unsigned>(keep);
  return (kept == first || close_range(first, kept - 1, 0) == 0) &&
         close_range(kept + 1, ~0U, 0) == 0;
}

// The child's side of the start. It shares the parent's memory and runs
// with every signal blocked, so it calls only async-signal-safe functions,
// changes no memory of the parent, and never returns.
[[noreturn]] void runChild(const ChildPlan& plan) noexcept {
  // A tool killed outright (SIGKILL, the OOM killer) cannot pass anything
  // on; the kernel tells the program instead. Where the system refuses,
  // the program simply outlives the tool, as it did before.
  (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != plan.parent) _exit(127);
  if ((!plan.ownGroup || setpgid(0, 0) == 0) && dup2(plan.standardInput, STDIN_FILENO) >= 0 &&
      dup2(plan.standardOutput, STDOUT_FILENO) >= 0 &&
      dup2(plan.standardError, STDERR_FILENO) >= 0 &&
      (!plan.closeRanges || closeAllAboveStandardStreamsBut(plan.startReport))) {
    // A handler of the parent would run on the parent's memory here, and
    // the program must not inherit the tool's ignored SIGPIPE and SIGXFSZ.
    // Other ignored signals stay ignored, as a shell leaves them.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
      struct sigaction current {};
      if (sigaction(signalNumber, nullptr, &current) != 0) continue;
      if (current.sa_handler == SIG_DFL) continue;
      if (current.sa_handler == SIG_IGN && signalNumber != SIGPIPE && signalNumber != SIGXFSZ) {
        continue;
      }
      sigaction(signalNumber, &defaultAction, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(plan.path, plan.argv, plan.environment);
  }
  const int error = errno;
  while (write(plan.startReport, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Out of line, so that nothing but `plan` and the returned id lives across
// vfork. vfork suspends the parent until the child has called exec or
// exited, and lends it the parent's memory instead of copying it: the start
// costs the same however large the tool has grown.
[[gnu::noinline]] pid_t startChild(const ChildPlan& plan) {
  // The parent is held only until exec, which the child reaches at once;
  // and runChild makes only system calls, as the analyser wants after vfork.
  const pid_t pid = vfork();     // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) runChild(plan);  // NOLINT(clang-analyzer-unix.Vfork)
  return pid;
}

// Every signal blocked for the life of the object: no handler may run in
// the child while it shares the parent's memory, and a signal that comes
// during the start waits until the child's id is known.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &previous);
  }
  ~AllSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous{};
};

// What the child sent on the start-report pipe: 0 when exec closed it
// unwritten, else the errno of the failed start.
int readStartReport(const FileDescriptor& report) {
  char bytes[sizeof(int)];
  size_t received = 0;
  while (received < sizeof bytes) {
    const ssize_t count = read(report.get(), bytes + received, sizeof bytes - received);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw SystemError{errno};
    }
    if (count == 0) break;
    received += static_cast<size_t>(count);
  }
  if (received < sizeof bytes) return 0;
  int error = 0;
  std::memcpy(&error, bytes, sizeof error);
  return error;
}

int64_t exitCodeOf(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Milliseconds on a clock that only moves forward.
int64_t nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// How long output still in flight may take to arrive once the program has
// ended. Every chunk that arrives grants it anew, so a descendant that is
// still writing is read to its end, while one that only holds the pipes
// open (a helper the SDK program left running) delays nothing.
constexpr int64_t kGraceMs = 100;
// How long a cancelled program may take before the tool says it waits.
constexpr int64_t kPatienceMs = 1000;
// How long the processes that a cancelled program leaves in its group may
// take to end on the signal they got, before they are killed: a helper that
// ignores it (a background job ignores SIGINT) must not hold the tool.
constexpr int64_t kLeftoverGraceMs = 1000;
// How often the tool looks whether the processes of a cancelled run are gone.
constexpr int64_t kGroupCheckMs = 10;

constexpr std::string_view kWaitingNotice = "Cancelled: waiting for the SDK program to end\n";

// Whether the program must share the tool's process group: only when the
// tool runs in the foreground of its controlling terminal. There a Ctrl-C
// reaches the program from the terminal, once, and the program may still
// read the terminal (a password prompt). Everywhere else it leads a group of
// its own, which the tool signals as a whole: the SDK program's own children
// hear of a cancellation too, and a signal sent to the tool's whole group
// reaches each of them once, through the tool.
bool sharesTerminalForeground() {
  const FileDescriptor terminal(open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  return terminal.isOpen() && tcgetpgrp(terminal.get()) == getpgrp();
}

// The signal mask of one run. SIGCHLD stays blocked throughout and is read
// from a signalfd, so that the program's end wakes the wait on its pipes.
// The cancelling signals are let in only while the run waits: their handler
// then interrupts that wait, and none can slip in between a look at the
// run's state and the next wait.
class RunSignals {
 public:
  RunSignals() {
    sigset_t childEnds;
    sigemptyset(&childEnds);
    sigaddset(&childEnds, SIGCHLD);
    sigset_t blocked = cancellingSignals();
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    waiting = previous;
    sigaddset(&waiting, SIGCHLD);
    events = FileDescriptor(signalfd(-1, &childEnds, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~RunSignals() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  RunSignals(const RunSignals&) = delete;
  RunSignals& operator=(const RunSignals&) = delete;

  // Readable once a child has changed state; -1 where the system has no
  // signalfd, and the run then looks at the program now and then instead.
  int childEvents() const { return events.get(); }

  void drainChildEvents() const {
    signalfd_siginfo info{};
    while (read(events.get(), &info, sizeof info) > 0) {
    }
  }

  // Waits for one of `fds`, a signal, or `timeoutMs` (forever when
  // negative). Returns poll's count, or -1 when a signal cut the wait short.
  int wait(pollfd* fds, nfds_t count, int64_t timeoutMs) const {
    const timespec timeout{static_cast<time_t>(timeoutMs / 1000),
                           static_cast<long>(timeoutMs % 1000) * 1000000};
    const int ready = ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, &waiting);
    if (ready < 0 && errno != EINTR) throw SystemError{errno};
    return ready;
  }

 private:
  sigset_t previous{};
  sigset_t waiting{};
  FileDescriptor events;
};

// Says once, on standard error, that a cancelled run is waiting for the SDK
// program, when it has not ended within a second of the signal: nobody
// should have to reach for SIGKILL blindly.
class Patience {
 public:
  // `wanted`, shortened so that the notice comes on time.
  int64_t timeout(int64_t wanted) {
    look();
    if (since == 0 || told) return wanted;
    const int64_t left = std::max<int64_t>(since + kPatienceMs - nowMs(), 0);
    return wanted < 0 ? left : std::min(wanted, left);
  }

  // Gives the notice when it is due.
  void look() {
    if (told || cancellationSignal() == 0) return;
    const int64_t now = nowMs();
    if (since == 0) since = now;
    if (now - since < kPatienceMs) return;
    told = true;
    // Nothing more can be done when standard error cannot be written.
    (void)!write(STDERR_FILENO, kWaitingNotice.data(), kWaitingNotice.size());
  }

 private:
  int64_t since = 0;
  bool told = false;
};

// One started program, which gets the signals that cancel the tool until it
// is reaped. It is never left behind: a run that ends early still waits for
// it.
class Child {
 public:
  Child() = default;
  ~Child() { reap(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void start(const ChildPlan& plan) {
    const AllSignalsBlocked blocked;
    const pid_t started = startChild(plan);
    if (started < 0) throw SystemError{errno};
    pid = started;
    ownGroup = plan.ownGroup;
    forwardCancellationTo(pid, ownGroup ? SignalReach::ProcessGroup : SignalReach::Process);
  }

  // Whether the program has ended. It is not reaped, so its id stays its own.
  bool hasEnded() const {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      // Reaped unasked, with SIGCHLD ignored: waitForExit reports it.
      if (errno == ECHILD) return true;
      throw SystemError{errno};
    }
    return info.si_pid == pid;
  }

  // Waits for the program's end, reaps it and returns its exit code. The
  // group of a program that was cancelled keeps getting the tool's signals
  // until awaitGroup has seen it gone.
  int64_t waitForExit() {
    // Until it is reaped, the program's id stays its own, so a signal passed
    // on meanwhile cannot reach another process; only then is it reaped.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) {
        forget();
        throw SystemError{errno};
      }
    }
    // A group's id cannot be given to anyone else while a process of it is
    // left, and the tool stops signalling it as soon as none is.
    group = ownGroup && cancellationSignal() != 0 ? pid : 0;
    if (group == 0) forwardCancellationTo(0, SignalReach::Process);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        forget();
        throw SystemError{errno};
      }
    }
    pid = 0;
    return exitCodeOf(status);
  }

  // After a cancelled run, waits until no process of the program's group is
  // left, so that nothing the run started can still write what the caller
  // puts right next; what is still there a second after the program ended
  // is killed. A process the tool may not signal (EPERM) is still one.
  void awaitGroup(const RunSignals& signals, Patience& patience) {
    const int64_t killAt = nowMs() + kLeftoverGraceMs;
    bool killed = false;
    while (group != 0 && (kill(-group, 0) == 0 || errno == EPERM)) {
      const int64_t now = nowMs();
      if (!killed && now >= killAt) {
        kill(-group, SIGKILL);
        killed = true;
      }
      const int64_t pause = killed ? kGroupCheckMs : std::min(kGroupCheckMs, killAt - now);
      signals.wait(nullptr, 0, patience.timeout(pause));
      patience.look();
    }
    forget();
  }

  // Waits for the program's end, if it was started, whatever the wait gives.
  void reap() noexcept {
    if (pid <= 0) return;
    try {
      waitForExit();
    } catch (const SystemError&) {
    }
    forget();
  }

 private:
  void forget() {
    forwardCancellationTo(0, SignalReach::Process);
    pid = 0;
    group = 0;
  }

  pid_t pid = 0;
  bool ownGroup = false;
  // The group still to wait for after a cancelled run.
  pid_t group = 0;
};

// Collects one stream. Reads go straight into the spare room of the text,
// which grows without being copied.
class Capture {
 public:
  explicit Capture(FileDescriptor fd, OutputObserver* observer = nullptr)
      : fd(std::move(fd)), observer(observer) {}

  int descriptor() const { return fd.get(); }

  // Reads what is available; at the end of the stream closes it and returns
  // false.
  bool readSome() {
    const std::span<char> room = text.spare(1);
    for (;;) {
      const ssize_t count = read(fd.get(), room.data(), room.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        throw SystemError{errno};
      }
      if (count == 0) {
        fd.close();
        return false;
      }
      text.commit(static_cast<size_t>(count));
      // Checked as it arrives, while the program still writes, so that
      // little is left to check once it has ended.
      checked += utf8Prefix(text.view().substr(checked));
      if (observer != nullptr) observer->received(text);
      return true;
    }
  }

  void close() { fd.close(); }

  // The whole text, once it is known to be strict UTF-8; a FormatFailure
  // for its first faulty sequence otherwise.
  CapturedText take() {
    if (checked != text.size()) checkUtf8(text);
    return std::move(text);
  }

 private:
  FileDescriptor fd;
  OutputObserver* observer;
  CapturedText text;
  size_t checked = 0;  // the bytes found to be strict UTF-8 so far
};

// Reads both streams as data arrives, so a program that fills one pipe while
// the tool waits on the other cannot stall, until the program has ended and
// both streams have ended too or fallen quiet for the grace. What still
// holds them open then is left behind with the pipes closed.
void captureUntilEnd(const Child& child, Capture& output, Capture& error, const RunSignals& signals,
                     Patience& patience) {
  Capture* captures[] = {&output, &error};
  pollfd fds[] = {{output.descriptor(), POLLIN, 0},
                  {error.descriptor(), POLLIN, 0},
                  {signals.childEvents(), POLLIN, 0}};
  int openStreams = 2;
  bool ended = false;
  int64_t quietUntil = 0;
  while (openStreams > 0 || !ended) {
    int64_t timeout = -1;
    if (ended) {
      timeout = std::max<int64_t>(quietUntil - nowMs(), 0);
    } else if (openStreams == 0 || signals.childEvents() < 0) {
      timeout = kGraceMs;
    }
    const int ready = signals.wait(fds, 3, patience.timeout(timeout));
    patience.look();
    if (ready < 0) continue;
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (captures[i]->readSome()) {
        if (ended) quietUntil = nowMs() + kGraceMs;
      } else {
        fds[i].fd = -1;  // poll skips negative descriptors
        --openStreams;
      }
    }
    if (fds[2].revents != 0) signals.drainChildEvents();
    if (!ended && (ready == 0 || fds[2].revents != 0) && child.hasEnded()) {
      ended = true;
      fds[2].fd = -1;
      quietUntil = nowMs() + kGraceMs;
    }
    // After a cancellation nothing more is wanted from the streams.
    const bool done = ready == 0 && nowMs() >= quietUntil;
    if (ended && openStreams > 0 && (done || cancellationSignal() != 0)) {
      output.close();
      error.close();
      break;
    }
  }
}

// Waits for `child`, started from `executable`, and returns its exit code.
int64_t waitForExit(Child& child, const std::string& executable) {
  try {
    return child.waitForExit();
  } catch (const SystemError& systemError) {
    // Only when the tool runs with SIGCHLD ignored, which reaps children
    // unasked.
    throw PlainFailure("Cannot get the exit status of " + executable + ": " +
                       std::strerror(systemError.errorCode));
  }
}

// The run itself; the started program has ended whenever it returns or
// throws, and after a cancellation every process of its group has too.
RunResult runToEnd(const std::string& executable, const std::vector<std::string>& arguments,
                   OutputObserver* observer) {
  // Declared first, so it is reaped only after the pipes below are closed,
  // when a program still writing fails instead of blocking, and once the
  // run's signal mask is gone, so that a signal can still reach it.
  Child child;
  const RunSignals signals;
  FileDescriptor outputEnd;
  FileDescriptor errorEnd;
  int startError = 0;
  try {
    const ArgumentVector argv(executable, arguments);
    Pipe input = makePipe();
    Pipe output = makePipe();
    Pipe error = makePipe();
    Pipe startReport = makePipe();
    widen(output);
    const bool closeRanges = kernelClosesRanges();
    if (!closeRanges) markDescriptorsCloseOnExec();
    child.start({executable.c_str(), argv.get(), environ, input.readEnd.get(),
                 output.writeEnd.get(), error.writeEnd.get(), startReport.writeEnd.get(),
                 closeRanges, !sharesTerminalForeground(), getpid()});
    // The tool writes nothing: closing at once lets the program read end of
    // file. The program's ends of the output pipes close with the pipes here,
    // so each stream ends once the program and its own children close it.
    input.writeEnd.close();
    startReport.writeEnd.close();
    startError = readStartReport(startReport.readEnd);
    outputEnd = std::move(output.readEnd);
    errorEnd = std::move(error.readEnd);
  } catch (const SystemError& systemError) {
    startError = systemError.errorCode;
  }
  if (startError != 0) {
    // A child whose exec failed has exited already; reap it first.
    child.reap();
    throw ProcessStartFailure(executable, arguments, std::strerror(startError));
  }

  Capture output(std::move(outputEnd), observer);
  Capture error(std::move(errorEnd));
  Patience patience;
  try {
    captureUntilEnd(child, output, error, signals, patience);
  } catch (const SystemError& systemError) {
    // Closing our ends makes the program's further writes fail instead of
    // blocking, so it can still be waited for.
    output.close();
    error.close();
    child.reap();
    throw PlainFailure("Cannot read the output of " + executable + ": " +
                       std::strerror(systemError.errorCode));
  }

  const int64_t exitCode = waitForExit(child, executable);
  child.awaitGroup(signals, patience);
  // Standard output first, so its fault is the one reported.
  CapturedText standardOutput = output.take();
  CapturedText standardError = error.take();
  return {exitCode, std::move(standardOutput), std::move(standardError)};
}

}  // namespace

RunResult ProcessRunner::runCommand(const std::string& executable,
                                    const std::vector<std::string>& arguments,
                                    OutputObserver* observer) const {
  const CancellationGuard guard;
  throwIfCancelled();
  std::optional<RunResult> result;
  std::exception_ptr failure;
  try {
    result = runToEnd(executable, arguments, observer);
  } catch (...) {
    failure = std::current_exception();
  }
  // The program has ended; a signal that came meanwhile outweighs whatever
  // the run gave.
  throwIfCancelled();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

RunResult ProcessRunner::runCommandThrow(const std::string& executable,
                                         const std::vector<std::string>& arguments,
                                         OutputObserver* observer) const {
  RunResult result = runCommand(executable, arguments, observer);
  if (result.exitCode != 0) throw PlainFailure(std::string(result.standardError.view()));
  return result;
}

}  // namespace dravelin
