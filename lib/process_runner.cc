// SPDX-License-Identifier: Apache-2.0
#include "lib/process_runner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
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
  if (dup2(plan.standardInput, STDIN_FILENO) >= 0 &&
      dup2(plan.standardOutput, STDOUT_FILENO) >= 0 &&
      dup2(plan.standardError, STDERR_FILENO) >= 0 &&
      (!plan.closeRanges || closeAllAboveStandardStreamsBut(plan.startReport))) {
    // A handler of the parent would run on the parent's memory here, and
    // the program must not inherit the tool's ignored SIGPIPE. Other
    // ignored signals stay ignored, as a shell leaves them.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
      struct sigaction current {};
      if (sigaction(signalNumber, nullptr, &current) != 0) continue;
      if (current.sa_handler == SIG_DFL) continue;
      if (current.sa_handler == SIG_IGN && signalNumber != SIGPIPE) continue;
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

// One started program, which passes on the signals that cancel the tool
// until it is reaped. It is never left behind: a run that ends early still
// waits for it.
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
    forwardCancellationTo(pid);
  }

  // Waits for the program's end, reaps it and returns its exit code.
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
    forwardCancellationTo(0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        forget();
        throw SystemError{errno};
      }
    }
    forget();
    return exitCodeOf(status);
  }

  // Waits for the program's end, if it was started, whatever the wait gives.
  void reap() noexcept {
    if (pid <= 0) return;
    try {
      waitForExit();
    } catch (const SystemError&) {
    }
  }

 private:
  void forget() {
    forwardCancellationTo(0);
    pid = 0;
  }

  pid_t pid = 0;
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
      if (observer != nullptr) observer->received(text);
      return true;
    }
  }

  void close() { fd.close(); }

  CapturedText take() { return std::move(text); }

 private:
  FileDescriptor fd;
  OutputObserver* observer;
  CapturedText text;
};

// Reads both streams as data arrives until both have ended, so a program that
// fills one pipe while the tool waits on the other cannot stall.
void captureBoth(Capture& output, Capture& error) {
  Capture* captures[] = {&output, &error};
  pollfd fds[] = {{output.descriptor(), POLLIN, 0}, {error.descriptor(), POLLIN, 0}};
  int openStreams = 2;
  while (openStreams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw SystemError{errno};
    }
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!captures[i]->readSome()) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --openStreams;
      }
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
// throws.
RunResult runToEnd(const std::string& executable, const std::vector<std::string>& arguments,
                   OutputObserver* observer) {
  // Declared first, so it is reaped only after the pipes below are closed:
  // a program still writing then fails instead of blocking.
  Child child;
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
                 closeRanges});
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
  try {
    captureBoth(output, error);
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
  // Standard output first, so its fault is the one reported.
  CapturedText standardOutput = output.take();
  checkUtf8(standardOutput);
  CapturedText standardError = error.take();
  checkUtf8(standardError);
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
