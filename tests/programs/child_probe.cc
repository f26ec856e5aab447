// SPDX-License-Identifier: Apache-2.0
// A program that the process runner tests start to see what a started
// program receives. The first argument names what to report:
//
//   args            each argument, argv[0] included, in hex, one per line
//   environ         each environment entry in hex, one per line
//   env NAME        the value of NAME, or "unset"
//   cwd             the working directory
//   fds             each open descriptor and whether it is a pipe
//   signals         the disposition of SIGPIPE and the blocked signals
//   stdin           reads standard input to its end, then reports its kind
//                   and the number of bytes read
//   flood WHERE N   writes N bytes to "out", "err" or, in turns, "both"
//   pattern WHERE N writes the N-byte pattern of patternText() to "out",
//                   "err" or, in turns, "both", in pieces of uneven size
//   close WHICH N   writes "closed early\n" to WHICH ("out" or "err"),
//                   closes it and writes the N-byte pattern to the other
//   close-both S    closes both streams, waits a little, exits with S
//   crash           writes "partial" to each stream, then dies of SIGSEGV by
//                   writing through a null pointer
//   kill            writes "partial" to each stream, then sends itself
//                   SIGKILL
//   disposition SIG whether signal number SIG is "default", "ignored" or
//                   "caught" here
//   signal-parent SIG COUNT MARKER
//                   writes "pid <its pid>" to the file MARKER, then COUNT
//                   times sends signal number SIG to its parent (the tool)
//                   and waits until the tool passes it back, writing
//                   "got <n>" each time; then writes "done" and ends by SIG
//                   with its default action. With COUNT 0 it sends SIG once,
//                   waits for nothing, writes "done" and exits with 0.
//   count SIG MARKER
//                   counts the copies of signal number SIG that reach it:
//                   writes "pid <its pid>" to MARKER, waits for SIG and
//                   writes "got 1", then writes one byte to standard output
//                   and waits until the tool has read it, so that a copy the
//                   tool passes on has arrived; writes "received <n>" and
//                   exits with 0.
//
// A run that blocks for a minute is ended by SIGALRM, so a runner that fails
// to read or to close a pipe shows as a failed run, not as a hung test.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>
#include <string>

extern char** environ;

namespace {

std::string hex(const char* text) {
  static const char digits[] = "0123456789abcdef";
  std::string result;
  for (; *text != '\0'; ++text) {
    const auto b = static_cast<unsigned char>(*text);
    result += digits[b >> 4];
    result += digits[b & 15];
  }
  return result;
}

bool isPipe(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0) std::exit(3);
    done += static_cast<size_t>(count);
  }
}

int listDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  std::set<int> fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(dirfd(dir));
  closedir(dir);
  for (const int fd : fds) std::cout << fd << (isPipe(fd) ? " pipe" : " other") << "\n";
  return 0;
}

int reportSignals() {
  struct sigaction action;
  sigaction(SIGPIPE, nullptr, &action);
  const bool isDefault = action.sa_handler == SIG_DFL;
  std::cout << "SIGPIPE " << (isDefault ? "default" : "not default") << "\n";
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::cout << "blocked:";
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) std::cout << " " << sig;
  }
  std::cout << "\n";
  return 0;
}

int readInput() {
  size_t total = 0;
  char buffer[4096];
  ssize_t count;
  while ((count = read(STDIN_FILENO, buffer, sizeof buffer)) != 0) {
    if (count < 0) return 2;
    total += static_cast<size_t>(count);
  }
  std::cout << (isPipe(STDIN_FILENO) ? "pipe " : "other ") << total << "\n";
  return 0;
}

int flood(const std::string& where, size_t size) {
  constexpr size_t kChunk = 64 * 1024;
  const std::string out(kChunk, 'o');
  const std::string err(kChunk, 'e');
  for (size_t done = 0; done < size; done += kChunk) {
    const size_t length = std::min(kChunk, size - done);
    if (where != "err") writeAll(STDOUT_FILENO, out.substr(0, length));
    if (where != "out") writeAll(STDERR_FILENO, err.substr(0, length));
  }
  return 0;
}

// The pattern of `size` bytes that the tests expect: 16-byte records, each
// `tag`, its own index in 14 decimal digits and a line feed, so that a lost,
// doubled or misplaced piece shows at its offset.
std::string patternText(size_t size, char tag) {
  std::string text(size + 16, '\0');
  for (size_t record = 0; record * 16 < size; ++record) {
    std::snprintf(&text[record * 16], 17, "%c%014zu\n", tag, record);
  }
  text.resize(size);
  return text;
}

// Piece sizes that never line up with a pipe's buffer or with each other.
constexpr size_t kPieceSizes[] = {1, 4095, 65537, 7, 100003, 16, 3000};

int writePattern(const std::string& where, size_t size) {
  const std::string out = where == "err" ? "" : patternText(size, 'o');
  const std::string err = where == "out" ? "" : patternText(size, 'e');
  size_t outDone = 0;
  size_t errDone = 0;
  for (size_t turn = 0; outDone < out.size() || errDone < err.size(); ++turn) {
    const size_t piece = kPieceSizes[turn % std::size(kPieceSizes)];
    const size_t outPiece = std::min(piece, out.size() - outDone);
    writeAll(STDOUT_FILENO, out.substr(outDone, outPiece));
    outDone += outPiece;
    // The other stream gets a piece of another size in the same turn.
    const size_t errPiece =
        std::min(kPieceSizes[(turn + 3) % std::size(kPieceSizes)], err.size() - errDone);
    writeAll(STDERR_FILENO, err.substr(errDone, errPiece));
    errDone += errPiece;
  }
  return 0;
}

int closeEarly(const std::string& which, size_t size) {
  const int closed = which == "out" ? STDOUT_FILENO : STDERR_FILENO;
  const int open = which == "out" ? STDERR_FILENO : STDOUT_FILENO;
  writeAll(closed, "closed early\n");
  close(closed);
  writeAll(open, patternText(size, open == STDOUT_FILENO ? 'o' : 'e'));
  return 0;
}

int closeBoth(int status) {
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  // The runner sees both streams end well before the exit.
  usleep(200 * 1000);
  return status;
}

[[noreturn]] void die(bool bySegmentationFault) {
  writeAll(STDOUT_FILENO, "partial");
  writeAll(STDERR_FILENO, "partial");
  prctl(PR_SET_DUMPABLE, 0);  // no core file
  if (bySegmentationFault) {
    // A volatile store through a pointer the compiler cannot see is null:
    // no optimisation may drop it or turn it into another trap.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

int reportDisposition(int signalNumber) {
  struct sigaction action;
  if (sigaction(signalNumber, nullptr, &action) != 0) return 2;
  if (action.sa_handler == SIG_DFL) {
    std::cout << "default\n";
  } else if (action.sa_handler == SIG_IGN) {
    std::cout << "ignored\n";
  } else {
    std::cout << "caught\n";
  }
  return 0;
}

volatile sig_atomic_t signalsReceived = 0;

void countSignal(int) { signalsReceived = signalsReceived + 1; }

int signalParent(int signalNumber, int count, const char* marker) {
  // A tool that never passes the signal back fails the test in 20 s.
  alarm(20);
  const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (fd < 0) return 2;
  writeAll(fd, "pid " + std::to_string(getpid()) + "\n");
  struct sigaction action {};
  action.sa_handler = countSignal;
  if (count > 0) sigaction(signalNumber, &action, nullptr);
  // Blocked but while waiting, so no signal comes between the test and
  // the wait.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, signalNumber);
  sigset_t waiting;
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, signalNumber);
  const pid_t parent = getppid();
  for (int round = 1; round <= std::max(count, 1); ++round) {
    // A tool that gave up has left this program to another parent, which
    // must never get the signal.
    if (getppid() != parent) return 3;
    kill(parent, signalNumber);
    if (count == 0) break;
    while (signalsReceived < round) sigsuspend(&waiting);
    writeAll(fd, "got " + std::to_string(round) + "\n");
  }
  writeAll(fd, "done\n");
  close(fd);
  if (count == 0) return 0;
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
  sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
  return 4;
}

int countSignals(int signalNumber, const char* marker) {
  // A copy that never comes fails the test in 20 s.
  alarm(20);
  // Blocked from the start and taken by sigwaitinfo, so a copy that comes
  // while the probe is busy stays pending instead of ending it.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signalNumber);
  sigprocmask(SIG_BLOCK, &one, nullptr);
  const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (fd < 0) return 2;
  writeAll(fd, "pid " + std::to_string(getpid()) + "\n");
  while (sigwaitinfo(&one, nullptr) < 0) {
    if (errno != EINTR) return 2;
  }
  writeAll(fd, "got 1\n");
  // The tool had the signal before this byte was written, and runs its
  // handler before it can read it: once the pipe is empty, a copy the tool
  // passed on is pending here.
  writeAll(STDOUT_FILENO, "x");
  int unread = 1;
  while (unread > 0) {
    if (ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0) return 2;
    if (unread > 0) usleep(1000);
  }
  // Two copies pending at once are one: the test makes sure the first was
  // taken before the second could come.
  sigset_t pending;
  sigpending(&pending);
  const int received = sigismember(&pending, signalNumber) == 1 ? 2 : 1;
  writeAll(fd, "received " + std::to_string(received) + "\n");
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  alarm(60);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    for (int i = 0; i < argc; ++i) std::cout << hex(argv[i]) << "\n";
    return 0;
  }
  if (mode == "environ") {
    for (char** entry = environ; *entry != nullptr; ++entry) std::cout << hex(*entry) << "\n";
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    std::cout << (value != nullptr ? value : "unset");
    return 0;
  }
  if (mode == "cwd") {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr) return 2;
    std::cout << buffer;
    return 0;
  }
  if (mode == "fds") return listDescriptors();
  if (mode == "signals") return reportSignals();
  if (mode == "stdin") return readInput();
  if (mode == "flood" && argc == 4) return flood(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (mode == "pattern" && argc == 4) {
    return writePattern(argv[2], std::strtoul(argv[3], nullptr, 10));
  }
  if (mode == "close" && argc == 4) return closeEarly(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (mode == "close-both" && argc == 3) return closeBoth(std::atoi(argv[2]));
  if (mode == "crash") die(true);
  if (mode == "kill") die(false);
  if (mode == "disposition" && argc == 3) return reportDisposition(std::atoi(argv[2]));
  if (mode == "signal-parent" && argc == 5) {
    return signalParent(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  }
  if (mode == "count" && argc == 4) return countSignals(std::atoi(argv[2]), argv[3]);
  std::cerr << "child_probe: unknown mode\n";
  return 64;
}
