// SPDX-License-Identifier: Apache-2.0
#include "lib/process_start.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <utility>

#include "lib/failures.h"
#include "lib/system_error.h"

extern char** environ;

namespace dravelin {

namespace {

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
  // Whether the program leads a process group of its own.
  bool ownGroup;
  // The tool's process id, which the program checks once it has asked to
  // hear of the tool's death: a tool that died before that asks in vain.
  pid_t parent;
};

// Marks every descriptor above the standard streams close-on-exec, so that
// the program gets none of them, not even one the tool inherited open: in
// one call since Linux 5.11, else one by one up to the descriptor limit
// (an older kernel, or a container whose seccomp policy refuses the call).
bool closeAllAboveStandardStreamsOnExec() noexcept {
  if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  for (rlim_t fd = STDERR_FILENO + 1; fd < limit.rlim_cur && fd <= INT_MAX; ++fd) {
    (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  return true;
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
      dup2(plan.standardError, STDERR_FILENO) >= 0 && closeAllAboveStandardStreamsOnExec()) {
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

// Reaps a program whose exec failed; it has exited already, or is about to.
void reapFailedStart(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

StartedProcess startProcess(const std::string& executable,
                            const std::vector<std::string>& arguments) {
  int startError = 0;
  pid_t pid = -1;
  Pipe output;
  Pipe error;
  try {
    const ArgumentVector argv(executable, arguments);
    Pipe input = makePipe();
    output = makePipe();
    error = makePipe();
    Pipe startReport = makePipe();
    widen(output);
    const bool ownGroup = !sharesTerminalForeground();
    {
      const AllSignalsBlocked blocked;
      pid = startChild({executable.c_str(), argv.get(), environ, input.readEnd.get(),
                        output.writeEnd.get(), error.writeEnd.get(), startReport.writeEnd.get(),
                        ownGroup, getpid()});
    }
    if (pid < 0) throw SystemError{errno};
    // The tool writes nothing: closing at once lets the program read end of
    // file. The program's ends of the output pipes close here too, so each
    // stream ends once the program and its own children close it.
    input.writeEnd.close();
    output.writeEnd.close();
    error.writeEnd.close();
    startReport.writeEnd.close();
    startError = readStartReport(startReport.readEnd);
    if (startError == 0) {
      return {pid, ownGroup ? Grouping::OwnGroup : Grouping::ToolsGroup, std::move(output.readEnd),
              std::move(error.readEnd)};
    }
  } catch (const SystemError& systemError) {
    startError = systemError.errorCode;
  }
  if (pid > 0) reapFailedStart(pid);
  throw ProcessStartFailure(executable, arguments, std::strerror(startError));
}

}  // namespace dravelin
