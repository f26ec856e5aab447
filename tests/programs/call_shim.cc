// SPDX-License-Identifier: Apache-2.0
// A library that the end-to-end tests preload into the tool (LD_PRELOAD) to
// reach moments that no program outside it can time: a signal at one exact
// call, or a disk that moves the package's bytes slowly. It acts in the tool
// only: it takes itself out of the environment that the tool hands on.
//
// DRAVELIN_TEST_SHIM names what it does:
//
//   raise-at-backup-removal
//       raises DRAVELIN_TEST_SHIM_SIGNAL in the tool just before the tool
//       removes a name that ends in ".dravelin-backup" (unlink, unlinkat,
//       remove), once
//   raise-before-block
//       once the tool has reaped a child, raises DRAVELIN_TEST_SHIM_SIGNAL
//       just before the next sigprocmask or pthread_sigmask call that blocks
//       that signal, once
//   slow-copy
//       every write into a regular file other than the standard streams
//       (write, pwrite, copy_file_range, sendfile, writev, pwritev) waits
//       DRAVELIN_TEST_SHIM_PAUSE_MS first and moves at most 64 KiB; reflinks
//       are refused, as on a file system that has none
//   slow-copy-after-start
//       the same, from the tool's first pipe on: the SDK program it is about
//       to start comes after the copy of the package, so what is slowed is
//       the package being put back
//   fail-wait-after-start
//       from the tool's first pipe on, every ppoll fails with EIO, as a wait
//       that the system cannot carry out
//   spare
//       SIGTERM and SIGKILL that the tool sends to the process whose pid
//       the file DRAVELIN_TEST_SHIM_SPARE holds are not sent, as to a
//       process that no signal of the tool's can end; noted "spared" once
//   hold-at-call
//       counts the tool's calls on files and folders (openat, fstat,
//       fstatat, renameat, renameat2, unlinkat, the extended-attribute
//       calls on descriptors, fcntl's locks, fsync); right after call
//       number DRAVELIN_TEST_SHIM_CALL returns, writes "held" to the FIFO
//       DRAVELIN_TEST_SHIM_HELD and waits for a line on the FIFO
//       DRAVELIN_TEST_SHIM_GO, once; at its end it notes "calls N"
//
// DRAVELIN_TEST_SHIM_LOG names a file to which it appends one line per
// event: "loaded", "raised", "slowed" (the first slowed call), and "moved N"
// after each slowed call, N the bytes moved by slowed calls in all.

// It defines the very calls that fortified headers wrap inline (ppoll):
// built without the wrappers, whatever flags the build passes.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

enum class Mode {
  None,
  RaiseAtBackupRemoval,
  RaiseBeforeBlock,
  SlowCopy,
  SlowCopyAfterStart,
  FailWaitAfterStart,
  HoldAtCall,
  Spare
};

constexpr size_t kMostPerCall = size_t{64} * 1024;

Mode mode = Mode::None;
int signalToRaise = 0;
int64_t pauseMs = 0;
const char* logPath = nullptr;
bool raised = false;
bool reapedAChild = false;
bool pipeMade = false;
bool slowedOnce = false;
bool failedOnce = false;
uint64_t moved = 0;
int64_t holdAt = 0;
int64_t calls = 0;

// The next definition of `name` after this library's: the C library's, or
// a sanitizer's in front of it. Looked up at the first call, which may come
// before this library's constructor has run.
template <typename F>
F next(F& cached, const char* name) {
  if (cached == nullptr) cached = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return cached;
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
WriteFn realWrite = nullptr;

void note(const std::string& line) {
  if (logPath == nullptr) return;
  const int fd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)next(realWrite, "write")(fd, text.data(), text.size());
  close(fd);
}

__attribute__((constructor)) void setUp() {
  const char* name = getenv("DRAVELIN_TEST_SHIM");
  const std::string_view chosen = name != nullptr ? name : "";
  if (chosen == "raise-at-backup-removal") mode = Mode::RaiseAtBackupRemoval;
  if (chosen == "raise-before-block") mode = Mode::RaiseBeforeBlock;
  if (chosen == "slow-copy") mode = Mode::SlowCopy;
  if (chosen == "slow-copy-after-start") mode = Mode::SlowCopyAfterStart;
  if (chosen == "fail-wait-after-start") mode = Mode::FailWaitAfterStart;
  if (chosen == "hold-at-call") mode = Mode::HoldAtCall;
  if (chosen == "spare") mode = Mode::Spare;
  if (const char* number = getenv("DRAVELIN_TEST_SHIM_CALL")) holdAt = atoll(number);
  if (const char* number = getenv("DRAVELIN_TEST_SHIM_SIGNAL")) signalToRaise = atoi(number);
  if (const char* number = getenv("DRAVELIN_TEST_SHIM_PAUSE_MS")) pauseMs = atoll(number);
  logPath = getenv("DRAVELIN_TEST_SHIM_LOG");
  if (logPath != nullptr) logPath = strdup(logPath);
  // The SDK programs that the tool starts get the tool's environment.
  unsetenv("LD_PRELOAD");
  note("loaded");
}

__attribute__((destructor)) void tearDown() {
  if (mode == Mode::HoldAtCall) note("calls " + std::to_string(calls));
}

// One more call on files and folders: held there when it is the chosen one.
template <typename T>
T call(T result) {
  if (mode != Mode::HoldAtCall || ++calls != holdAt) return result;
  const int saved = errno;
  static int (*realOpen)(const char*, int, ...) = nullptr;
  static ssize_t (*realRead)(int, void*, size_t) = nullptr;
  if (const char* held = getenv("DRAVELIN_TEST_SHIM_HELD")) {
    const int fd = next(realOpen, "open")(held, O_WRONLY | O_CLOEXEC);
    (void)next(realWrite, "write")(fd, "held\n", 5);
    close(fd);
  }
  if (const char* go = getenv("DRAVELIN_TEST_SHIM_GO")) {
    const int fd = next(realOpen, "open")(go, O_RDONLY | O_CLOEXEC);
    char byte = 0;
    while (next(realRead, "read")(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(fd);
  }
  errno = saved;
  return result;
}

bool isLock(int command) {
  return command == F_SETLK || command == F_SETLKW || command == F_GETLK ||
         command == F_OFD_SETLK || command == F_OFD_SETLKW || command == F_OFD_GETLK;
}

void raiseOnce(Mode when) {
  if (mode != when || raised || signalToRaise <= 0) return;
  raised = true;
  note("raised");
  (void)raise(signalToRaise);
}

bool slowing() { return mode == Mode::SlowCopy || (mode == Mode::SlowCopyAfterStart && pipeMade); }

// Whether a write to `fd` is one that this library slows: into a regular
// file, not to the tool's own output.
bool slowed(int fd) {
  if (!slowing() || fd <= STDERR_FILENO) return false;
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// The pause of one slowed call, whatever signals come meanwhile: a disk does
// not hurry for them.
void waitLikeADisk() {
  if (!slowedOnce) {
    slowedOnce = true;
    note("slowed");
  }
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const int64_t end = int64_t{until.tv_sec} * 1000000000 + until.tv_nsec + pauseMs * 1000000;
  until.tv_sec = static_cast<time_t>(end / 1000000000);
  until.tv_nsec = static_cast<long>(end % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

template <typename T>
T counted(T result) {
  if (result > 0) moved += static_cast<uint64_t>(result);
  note("moved " + std::to_string(moved));
  return result;
}

bool isBackup(const char* path) {
  return path != nullptr && std::string_view(path).ends_with(".dravelin-backup");
}

bool blocks(int how, const sigset_t* set) {
  return set != nullptr && (how == SIG_BLOCK || how == SIG_SETMASK) && signalToRaise > 0 &&
         sigismember(set, signalToRaise) == 1;
}

// Whether this wait is to fail; noted once.
bool waitFails() {
  if (mode != Mode::FailWaitAfterStart || !pipeMade) return false;
  if (!failedOnce) {
    failedOnce = true;
    note("failed");
  }
  errno = EIO;
  return true;
}

void noteReaped(bool reaped) {
  if (reaped) reapedAChild = true;
}

}  // namespace

extern "C" {

int unlink(const char* path) noexcept {
  static int (*real)(const char*) = nullptr;
  if (isBackup(path)) raiseOnce(Mode::RaiseAtBackupRemoval);
  return next(real, "unlink")(path);
}

int unlinkat(int folder, const char* path, int flags) noexcept {
  static int (*real)(int, const char*, int) = nullptr;
  if (isBackup(path)) raiseOnce(Mode::RaiseAtBackupRemoval);
  return call(next(real, "unlinkat")(folder, path, flags));
}

int openat(int folder, const char* path, int flags, ...) {
  static int (*real)(int, const char*, int, ...) = nullptr;
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return call(next(real, "openat")(folder, path, flags, mode));
}

int openat64(int folder, const char* path, int flags, ...) {
  static int (*real)(int, const char*, int, ...) = nullptr;
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return call(next(real, "openat64")(folder, path, flags, mode));
}

int __openat_2(int folder, const char* path, int flags) {
  static int (*real)(int, const char*, int) = nullptr;
  return call(next(real, "__openat_2")(folder, path, flags));
}

int fstat(int fd, struct stat* status) noexcept {
  static int (*real)(int, struct stat*) = nullptr;
  return call(next(real, "fstat")(fd, status));
}

int fstatat(int folder, const char* path, struct stat* status, int flags) noexcept {
  static int (*real)(int, const char*, struct stat*, int) = nullptr;
  return call(next(real, "fstatat")(folder, path, status, flags));
}

int renameat(int from, const char* old, int to, const char* name) noexcept {
  static int (*real)(int, const char*, int, const char*) = nullptr;
  return call(next(real, "renameat")(from, old, to, name));
}

int renameat2(int from, const char* old, int to, const char* name, unsigned int flags) noexcept {
  static int (*real)(int, const char*, int, const char*, unsigned int) = nullptr;
  return call(next(real, "renameat2")(from, old, to, name, flags));
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  static int (*real)(int, const char*, const void*, size_t, int) = nullptr;
  return call(next(real, "fsetxattr")(fd, name, value, size, flags));
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) noexcept {
  static ssize_t (*real)(int, const char*, void*, size_t) = nullptr;
  return call(next(real, "fgetxattr")(fd, name, value, size));
}

int fremovexattr(int fd, const char* name) noexcept {
  static int (*real)(int, const char*) = nullptr;
  return call(next(real, "fremovexattr")(fd, name));
}

int fsync(int fd) {
  static int (*real)(int) = nullptr;
  return call(next(real, "fsync")(fd));
}

int fcntl(int fd, int command, ...) {
  static int (*real)(int, int, ...) = nullptr;
  va_list rest;
  va_start(rest, command);
  void* argument = va_arg(rest, void*);
  va_end(rest);
  const int result = next(real, "fcntl")(fd, command, argument);
  return isLock(command) ? call(result) : result;
}

int fcntl64(int fd, int command, ...) {
  static int (*real)(int, int, ...) = nullptr;
  va_list rest;
  va_start(rest, command);
  void* argument = va_arg(rest, void*);
  va_end(rest);
  const int result = next(real, "fcntl64")(fd, command, argument);
  return isLock(command) ? call(result) : result;
}

int remove(const char* path) noexcept {
  static int (*real)(const char*) = nullptr;
  if (isBackup(path)) raiseOnce(Mode::RaiseAtBackupRemoval);
  return next(real, "remove")(path);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  static int (*real)(int, const sigset_t*, sigset_t*) = nullptr;
  if (reapedAChild && blocks(how, set)) raiseOnce(Mode::RaiseBeforeBlock);
  return next(real, "sigprocmask")(how, set, old);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  static int (*real)(int, const sigset_t*, sigset_t*) = nullptr;
  if (reapedAChild && blocks(how, set)) raiseOnce(Mode::RaiseBeforeBlock);
  return next(real, "pthread_sigmask")(how, set, old);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static pid_t (*real)(pid_t, int*, int) = nullptr;
  const pid_t result = next(real, "waitpid")(pid, status, options);
  noteReaped(result > 0);
  return result;
}

pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage) noexcept {
  static pid_t (*real)(pid_t, int*, int, struct rusage*) = nullptr;
  const pid_t result = next(real, "wait4")(pid, status, options, usage);
  noteReaped(result > 0);
  return result;
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  static int (*real)(idtype_t, id_t, siginfo_t*, int) = nullptr;
  const int result = next(real, "waitid")(type, id, info, options);
  noteReaped(result == 0 && (options & WNOWAIT) == 0 && info != nullptr && info->si_pid != 0);
  return result;
}

int kill(pid_t pid, int signalNumber) noexcept {
  static int (*real)(pid_t, int) = nullptr;
  static bool noted = false;
  if (mode == Mode::Spare && (signalNumber == SIGTERM || signalNumber == SIGKILL)) {
    if (const char* file = getenv("DRAVELIN_TEST_SHIM_SPARE")) {
      char text[32] = {};
      static int (*realOpen)(const char*, int, ...) = nullptr;
      static ssize_t (*realRead)(int, void*, size_t) = nullptr;
      const int fd = next(realOpen, "open")(file, O_RDONLY | O_CLOEXEC);
      const ssize_t n = fd < 0 ? -1 : next(realRead, "read")(fd, text, sizeof text - 1);
      if (fd >= 0) close(fd);
      if (n > 0 && atoi(text) == pid) {
        if (!noted) note("spared");
        noted = true;
        return 0;
      }
    }
  }
  return next(real, "kill")(pid, signalNumber);
}

int pipe(int fds[2]) noexcept {
  static int (*real)(int*) = nullptr;
  pipeMade = true;
  return next(real, "pipe")(fds);
}

int pipe2(int fds[2], int flags) noexcept {
  static int (*real)(int*, int) = nullptr;
  pipeMade = true;
  return next(real, "pipe2")(fds, flags);
}

ssize_t write(int fd, const void* bytes, size_t count) {
  if (!slowed(fd)) return next(realWrite, "write")(fd, bytes, count);
  waitLikeADisk();
  return counted(next(realWrite, "write")(fd, bytes, std::min(count, kMostPerCall)));
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t) = nullptr;
  if (!slowed(fd)) return next(real, "pwrite")(fd, bytes, count, offset);
  waitLikeADisk();
  return counted(next(real, "pwrite")(fd, bytes, std::min(count, kMostPerCall), offset));
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off64_t) = nullptr;
  if (!slowed(fd)) return next(real, "pwrite64")(fd, bytes, count, offset);
  waitLikeADisk();
  return counted(next(real, "pwrite64")(fd, bytes, std::min(count, kMostPerCall), offset));
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  static ssize_t (*real)(int, const struct iovec*, int) = nullptr;
  if (!slowed(fd)) return next(real, "writev")(fd, pieces, count);
  waitLikeADisk();
  return counted(next(real, "writev")(fd, pieces, std::min(count, 1)));
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  static ssize_t (*real)(int, const struct iovec*, int, off_t) = nullptr;
  if (!slowed(fd)) return next(real, "pwritev")(fd, pieces, count, offset);
  waitLikeADisk();
  return counted(next(real, "pwritev")(fd, pieces, std::min(count, 1), offset));
}

ssize_t copy_file_range(int from, loff_t* fromOffset, int to, loff_t* toOffset, size_t count,
                        unsigned int flags) {
  static ssize_t (*real)(int, loff_t*, int, loff_t*, size_t, unsigned int) = nullptr;
  if (!slowed(to))
    return next(real, "copy_file_range")(from, fromOffset, to, toOffset, count, flags);
  waitLikeADisk();
  return counted(next(real, "copy_file_range")(from, fromOffset, to, toOffset,
                                               std::min(count, kMostPerCall), flags));
}

ssize_t sendfile(int to, int from, off_t* offset, size_t count) noexcept {
  static ssize_t (*real)(int, int, off_t*, size_t) = nullptr;
  if (!slowed(to)) return next(real, "sendfile")(to, from, offset, count);
  waitLikeADisk();
  return counted(next(real, "sendfile")(to, from, offset, std::min(count, kMostPerCall)));
}

ssize_t sendfile64(int to, int from, off64_t* offset, size_t count) noexcept {
  static ssize_t (*real)(int, int, off64_t*, size_t) = nullptr;
  if (!slowed(to)) return next(real, "sendfile64")(to, from, offset, count);
  waitLikeADisk();
  return counted(next(real, "sendfile64")(to, from, offset, std::min(count, kMostPerCall)));
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  static int (*real)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*) = nullptr;
  if (waitFails()) return -1;
  return next(real, "ppoll")(fds, count, timeout, mask);
}

// What a build with _FORTIFY_SOURCE calls in place of ppoll.
int __ppoll_chk(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
                const sigset_t* mask, size_t size) {
  static int (*real)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*, size_t) =
      nullptr;
  if (waitFails()) return -1;
  return next(real, "__ppoll_chk")(fds, count, timeout, mask, size);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  static int (*real)(int, unsigned long, void*) = nullptr;
  va_list rest;
  va_start(rest, request);
  void* argument = va_arg(rest, void*);
  va_end(rest);
  if (slowing() && (request == FICLONE || request == FICLONERANGE)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(real, "ioctl")(fd, request, argument);
}

}  // extern "C"
