// SPDX-License-Identifier: Apache-2.0
#include "lib/child_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "lib/cancellation.h"
#include "lib/clock.h"
#include "lib/system_error.h"
#include "lib/wait_notice.h"

namespace dravelin {

namespace {

// A cancelled program that has not ended this long after the signal is
// killed: a run ends in bounded time whatever the program does.
constexpr int64_t kCancelBoundMs = 10000;
// How long what is left of a run may take to end on SIGTERM before it is
// killed: a helper that ignores the signal (a background job ignores SIGINT)
// must not hold the tool.
constexpr int64_t kLeftoverGraceMs = 1000;
// How long the tool waits for processes it killed: one that it may not
// signal (another user's) or that hangs in the kernel is given up on.
constexpr int64_t kKilledBoundMs = 4000;
// How often the tool looks whether the processes of a run are gone; it is
// woken sooner when one of its own children ends.
constexpr int64_t kGroupCheckMs = 10;
// How often the tool looks at the program where it cannot be told of its end.
constexpr int64_t kLookWithoutSignalfdMs = 100;

int64_t exitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// One process as /proc/<pid>/stat tells it.
struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  pid_t group;
  // Whether it still runs: a zombie ('Z') or a dead one ('X') does not.
  bool live;
};

// Calls `visit` for every process that /proc lists; false when /proc cannot
// be read.
template <typename Visit>
bool forEachProcess(Visit visit) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const int procFd = dirfd(proc);
  while (const dirent* entry = readdir(proc)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    char path[32];
    const std::string_view statName = "/stat";
    if (name.size() + statName.size() >= sizeof path) continue;
    std::copy(name.begin(), name.end(), path);
    std::copy(statName.begin(), statName.end(), path + name.size());
    path[name.size() + statName.size()] = '\0';
    const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    std::array<char, 1024> buffer{};
    const ssize_t length = read(fd, buffer.data(), buffer.size());
    close(fd);
    if (length <= 0) continue;
    // "pid (name) state parent group ...": the name may hold anything, so
    // the fields are read after its last parenthesis.
    std::string_view text(buffer.data(), static_cast<size_t>(length));
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 4 > text.size()) continue;
    text.remove_prefix(close + 2);
    const char state = text[0];
    text.remove_prefix(2);
    pid_t parent = 0;
    pid_t group = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parent);
    if (error != std::errc{} || end + 1 >= text.data() + text.size()) continue;
    if (std::from_chars(end + 1, text.data() + text.size(), group).ec != std::errc{}) continue;
    visit(ProcessEntry{pid, parent, group, state != 'Z' && state != 'X'});
  }
  closedir(proc);
  return true;
}

}  // namespace

void adoptOrphans() noexcept {
  // Where the system refuses, orphans go to init as they always did.
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
}

ChildProcess::ChildProcess() {
  sigset_t blocked = cancellingSignals();
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, &previousMask);
  waitingMask = previousMask;
  sigaddset(&waitingMask, SIGCHLD);
  sigset_t childEnds;
  sigemptyset(&childEnds);
  sigaddset(&childEnds, SIGCHLD);
  // Where the system has no signalfd, the program is looked at now and then.
  childEvents = FileDescriptor(signalfd(-1, &childEnds, SFD_CLOEXEC | SFD_NONBLOCK));
}

ChildProcess::~ChildProcess() {
  if (pid > 0) {
    // Never left behind: whoever made the run end early closed its pipes
    // first, so a program still writing fails instead of blocking.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

void ChildProcess::watch(pid_t started, Grouping how) {
  pid = started;
  grouping = how;
  group = how == Grouping::OwnGroup ? started : getpgrp();
}

int ChildProcess::wait(pollfd* fds, nfds_t count, int64_t timeoutMs) {
  std::array<pollfd, 4> all{};
  if (count >= all.size()) throw SystemError{EINVAL};
  std::copy(fds, fds + count, all.begin());
  nfds_t watched = count;
  if (childEvents.isOpen()) all[watched++] = {childEvents.get(), POLLIN, 0};
  if (!childEvents.isOpen() && (timeoutMs < 0 || timeoutMs > kLookWithoutSignalfdMs)) {
    timeoutMs = kLookWithoutSignalfdMs;
  }
  if (cancelledAtMs != 0 && !killed) {
    const int64_t killIn = std::max<int64_t>(cancelledAtMs + kCancelBoundMs - monotonicMs(), 0);
    timeoutMs = timeoutMs < 0 ? killIn : std::min(timeoutMs, killIn);
  }
  timeoutMs = noticeTimeout(timeoutMs);
  const timespec timeout{static_cast<time_t>(timeoutMs / 1000),
                         static_cast<long>(timeoutMs % 1000) * 1000000};
  const int ready = ppoll(all.data(), watched, timeoutMs < 0 ? nullptr : &timeout, &waitingMask);
  if (ready < 0 && errno != EINTR) throw SystemError{errno};
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
  if (watched == count || all[count].revents != 0) {
    signalfd_siginfo info{};
    while (childEvents.isOpen() && read(childEvents.get(), &info, sizeof info) > 0) {
    }
    noticeTerminalStop();
  }
  reapEnded();
  passOnSignals();
  giveNoticeIfDue();
  return ready;
}

void ChildProcess::noticeTerminalStop() const {
  // A program outside the terminal's foreground that reads the terminal is
  // stopped by the kernel until it is in the foreground, which a program in
  // a group of its own never is: the user is told why nothing happens.
  siginfo_t info{};
  if (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid && info.si_code == CLD_STOPPED &&
      (info.si_status == SIGTTIN || info.si_status == SIGTTOU)) {
    giveTerminalNotice();
  }
}

void ChildProcess::reapEnded() {
  while (group != 0) {
    siginfo_t info{};
    if (waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) != 0) {
      // Reaped unasked, with SIGCHLD ignored: the status is lost.
      if (errno == ECHILD && pid > 0) {
        pid = 0;
        lostStatus = true;
      }
      return;
    }
    if (info.si_pid == 0) return;
    if (info.si_pid == pid) {
      status = exitCodeOf(info);
      pid = 0;
    }
  }
}

void ChildProcess::passOnSignals() {
  if (cancellationSignal() == 0 || group == 0) return;
  if (cancelledAtMs == 0) cancelledAtMs = monotonicMs();
  if (!killed && monotonicMs() >= cancelledAtMs + kCancelBoundMs) {
    signalRun(SIGKILL);
    killed = true;
  }
  const sigset_t signals = takeSignalsToPassOn(
      grouping == Grouping::OwnGroup ? SignalReach::ProcessGroup : SignalReach::Process);
  bool passed = false;
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (sigismember(&signals, signalNumber) != 1) continue;
    signalRun(signalNumber);
    passed = true;
  }
  // A stopped program (SIGSTOP, or SIGTTIN for reading a terminal it may
  // not read) wakes up to hear it, as timeout(1) does it.
  if (passed) signalRun(SIGCONT);
}

void ChildProcess::signalRun(int signalNumber) const {
  if (grouping == Grouping::OwnGroup) {
    (void)kill(-group, signalNumber);
    return;
  }
  // In the tool's own group only the program, and the orphans of its run
  // that the tool adopted, are the run's: its own children, whose ids
  // cannot go to another process before the tool reaps them.
  if (pid > 0) {
    (void)kill(pid, signalNumber);
    return;
  }
  const pid_t self = getpid();
  forEachProcess([&](const ProcessEntry& process) {
    if (process.parent == self && process.group == group && process.live) {
      (void)kill(process.pid, signalNumber);
    }
  });
}

bool ChildProcess::runHasLiveProcesses() const {
  if (grouping == Grouping::OwnGroup) {
    if (kill(-group, 0) != 0 && errno == ESRCH) return false;
    bool live = false;
    // Without /proc, every process of the group counts, zombies too.
    if (!forEachProcess([&](const ProcessEntry& process) {
          live = live || (process.group == group && process.live);
        })) {
      return true;
    }
    return live;
  }
  const pid_t self = getpid();
  bool live = false;
  forEachProcess([&](const ProcessEntry& process) {
    live = live || (process.parent == self && process.group == group && process.live);
  });
  return live;
}

void ChildProcess::awaitEnd() {
  while (!hasEnded()) wait(nullptr, 0, -1);
}

void ChildProcess::endTheRest() {
  if (group == 0) return;
  if (runHasLiveProcesses()) {
    // A cancellation has passed its signal on to the program's group
    // already, but not to orphans in the tool's own group.
    if (cancellationSignal() == 0 || grouping == Grouping::ToolsGroup) {
      signalRun(SIGTERM);
      signalRun(SIGCONT);
    }
    const int64_t killAt = monotonicMs() + kLeftoverGraceMs;
    bool leftoversKilled = false;
    while (runHasLiveProcesses()) {
      const int64_t now = monotonicMs();
      if (!leftoversKilled && now >= killAt) {
        signalRun(SIGKILL);
        leftoversKilled = true;
      }
      if (now >= killAt + kKilledBoundMs) break;
      wait(nullptr, 0, leftoversKilled ? kGroupCheckMs : std::min(kGroupCheckMs, killAt - now));
    }
  }
  reapEnded();
  group = 0;
}

}  // namespace dravelin
