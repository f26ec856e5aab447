// SPDX-License-Identifier: Apache-2.0
#pragma once

// The life of one started program and of its process group: waiting for
// it while signals come, passing cancelling signals on, reaping it and the
// orphans of its run, and ending what is left of a run that did not succeed.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "lib/file_descriptor.h"
#include "lib/process_start.h"

namespace dravelin {

// For its life, the cancelling signals and SIGCHLD are blocked except
// while it waits, so that none slips in between a look at the run's state
// and the next wait; SIGCHLD is read from a signalfd, so that the program's
// end wakes a wait on its pipes. Make it before the start, and check for a
// recorded cancellation after that, so that a signal that came earlier
// starts nothing.
class ChildProcess {
 public:
  ChildProcess();
  // Waits for the program's end if it was started and has not been reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Watches the started program `pid`.
  void watch(pid_t pid, Grouping grouping);

  // Waits for one of `fds`, a signal, or `timeoutMs` (forever when
  // negative), then passes recorded cancelling signals on, reaps what of the
  // run has ended and names a cancellation that takes long. Returns poll's
  // count, or -1 when a signal cut the wait short.
  int wait(pollfd* fds, nfds_t count, int64_t timeoutMs);

  bool hasEnded() const { return pid == 0; }
  // The program's exit status, 128 plus the signal's number when a signal
  // ended it; once it has ended.
  int64_t exitCode() const { return status; }
  // Whether the program was reaped unasked (the tool runs with SIGCHLD
  // ignored), so that its status is lost.
  bool statusLost() const { return lostStatus; }

  // Waits for the program's end. A cancelled program that has not ended ten
  // seconds after the signal is killed, with its group.
  void awaitEnd();

  // Makes sure that nothing of the run that the tool can reach still runs,
  // once the program has ended: the program's group, or the processes of the
  // run that the tool adopted when the program shared the tool's group, get
  // SIGTERM and SIGCONT, and what is left a second later is killed. Zombies
  // do not count; a process that left the group (setsid) is not waited for.
  void endTheRest();

 private:
  // Reaps every process of the run's group that has ended: the program,
  // whose status it keeps, and orphans the tool adopted.
  void reapEnded();
  void noticeTerminalStop() const;
  void passOnSignals();
  void signalRun(int signalNumber) const;
  bool runHasLiveProcesses() const;

  sigset_t previousMask{};
  sigset_t waitingMask{};
  FileDescriptor childEvents;
  pid_t pid = 0;
  // The run's process group: the program's own, or the tool's.
  pid_t group = 0;
  Grouping grouping = Grouping::OwnGroup;
  int64_t status = 0;
  bool lostStatus = false;
  // When the run first saw a cancellation, and whether it has killed the
  // program for taking too long to end on it.
  int64_t cancelledAtMs = 0;
  bool killed = false;
};

// Makes the tool the parent of the orphans its runs leave (the kernel gives
// them to init otherwise), so that it can reap them and see them gone.
void adoptOrphans() noexcept;

}  // namespace dravelin
