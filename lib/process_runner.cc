#include "lib/process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <utility>

#include "lib/failures.h"
#include "lib/file_descriptor.h"
#include "lib/utf8.h"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define DRAVELIN_SPAWN_CLOSEFROM 1
#else
#include <dirent.h>

#include <cstdlib>
#endif

extern char** environ;

namespace dravelin {

namespace {

// A failed system call, thrown inside this file; runCommand turns it into the
// failure that fits the stage of the run.
struct SystemError {
  int errorCode;
};

void check(int errorCode) {
  if (errorCode != 0) throw SystemError{errorCode};
}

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

class SpawnFileActions {
 public:
  SpawnFileActions() { check(posix_spawn_file_actions_init(&actions)); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions; }

 private:
  posix_spawn_file_actions_t actions;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { check(posix_spawnattr_init(&attributes)); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t* get() { return &attributes; }

 private:
  posix_spawnattr_t attributes;
};

#ifndef DRAVELIN_SPAWN_CLOSEFROM
// Without a close-from spawn action, every descriptor above the standard
// streams that is still open across exec, such as one the tool inherited,
// is marked close-on-exec before the start. The tool is single-threaded, so
// nothing opens a descriptor meanwhile.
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
#endif

// Starts the program with the given pipe ends as its standard streams and
// returns its process id. posix_spawn reports a failed exec (missing file,
// no permission, bad interpreter...) as its own result.
pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments,
            int standardInput, int standardOutput, int standardError) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  // A NUL byte would silently cut an argument short.
  if (executable.find('\0') != std::string::npos) throw SystemError{EINVAL};
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) throw SystemError{EINVAL};
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  SpawnFileActions actions;
  check(posix_spawn_file_actions_adddup2(actions.get(), standardInput, STDIN_FILENO));
  check(posix_spawn_file_actions_adddup2(actions.get(), standardOutput, STDOUT_FILENO));
  check(posix_spawn_file_actions_adddup2(actions.get(), standardError, STDERR_FILENO));
#ifdef DRAVELIN_SPAWN_CLOSEFROM
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
#else
  markDescriptorsCloseOnExec();
#endif

  // The tool ignores SIGPIPE to see its own write errors; the program must
  // not inherit that. Other inherited dispositions are left as they are.
  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  check(posix_spawnattr_setsigdefault(attributes.get(), &defaults));
  sigset_t mask;
  sigemptyset(&mask);
  check(posix_spawnattr_setsigmask(attributes.get(), &mask));
  check(posix_spawnattr_setflags(
      attributes.get(), static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)));

  pid_t pid;
  check(
      posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), environ));
  return pid;
}

// Collects one stream. Reads go straight into the spare room of the text,
// which grows without being copied.
class Capture {
 public:
  explicit Capture(FileDescriptor fd) : fd(std::move(fd)) {}

  int descriptor() const { return fd.get(); }

  // Reads what is available; at the end of the stream closes it and returns
  // false.
  bool readSome() {
    const std::span<char> room = text.spare(1);
    ssize_t count;
    do {
      count = read(fd.get(), room.data(), room.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) throw SystemError{errno};
    if (count == 0) {
      fd.close();
      return false;
    }
    text.commit(static_cast<size_t>(count));
    return true;
  }

  void close() { fd.close(); }

  CapturedText take() { return std::move(text); }

 private:
  FileDescriptor fd;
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

int64_t waitForExit(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw SystemError{errno};
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

RunResult ProcessRunner::runCommand(const std::string& executable,
                                    const std::vector<std::string>& arguments) const {
  pid_t pid;
  FileDescriptor outputEnd;
  FileDescriptor errorEnd;
  try {
    Pipe input = makePipe();
    Pipe output = makePipe();
    Pipe error = makePipe();
    widen(output);
    pid = spawn(executable, arguments, input.readEnd.get(), output.writeEnd.get(),
                error.writeEnd.get());
    // The tool writes nothing: closing at once lets the program read end of
    // file. The program's ends of the output pipes close with the pipes here,
    // so each stream ends once the program and its own children close it.
    input.writeEnd.close();
    outputEnd = std::move(output.readEnd);
    errorEnd = std::move(error.readEnd);
  } catch (const SystemError& systemError) {
    throw ProcessStartFailure(executable, arguments, std::strerror(systemError.errorCode));
  }

  Capture output(std::move(outputEnd));
  Capture error(std::move(errorEnd));
  try {
    captureBoth(output, error);
  } catch (const SystemError& systemError) {
    // Closing our ends makes the program's further writes fail instead of
    // blocking, so it can still be waited for.
    output.close();
    error.close();
    try {
      waitForExit(pid);
    } catch (const SystemError&) {
    }
    throw PlainFailure("Cannot read the output of " + executable + ": " +
                       std::strerror(systemError.errorCode));
  }

  int64_t exitCode;
  try {
    exitCode = waitForExit(pid);
  } catch (const SystemError& systemError) {
    // Only when the tool runs with SIGCHLD ignored, which reaps children
    // unasked.
    throw PlainFailure("Cannot get the exit status of " + executable + ": " +
                       std::strerror(systemError.errorCode));
  }
  // Standard output first, so its fault is the one reported.
  CapturedText standardOutput = output.take();
  checkUtf8(standardOutput);
  CapturedText standardError = error.take();
  checkUtf8(standardError);
  return {exitCode, std::move(standardOutput), std::move(standardError)};
}

RunResult ProcessRunner::runCommandThrow(const std::string& executable,
                                         const std::vector<std::string>& arguments) const {
  RunResult result = runCommand(executable, arguments);
  if (result.exitCode != 0) throw PlainFailure(std::string(result.standardError.view()));
  return result;
}

}  // namespace dravelin
