// SPDX-License-Identifier: Apache-2.0
#pragma once

// Cancelling the tool with SIGINT, SIGTERM, SIGHUP or SIGQUIT while a program
// it started runs: the signal is passed on to that program, the tool waits for
// it to end, and only then ends by the same signal, so nothing is left behind.

#include <signal.h>
#include <sys/types.h>

#include <exception>

namespace dravelin {

// The tool got a cancelling signal while a guarded section ran. Not a
// Failure: it is never printed; the tool ends by the signal instead.
class Cancelled : public std::exception {
 public:
  explicit Cancelled(int signalNumber);
  int signalNumber() const noexcept;
  const char* what() const noexcept override;

 private:
  int number;
};

// While at least one guard lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT -- each
// only if it was not ignored when the guard was set up (a shell ignores them
// for background jobs) -- are caught and remembered instead of ending the
// tool, and passed on to the program that ProcessRunner is running, if any,
// followed by SIGCONT, so that a stopped program hears of it too (as
// timeout(1) does). A program in a process group of its own gets the signal
// as a group, each process once. A program in the tool's own group, in the
// foreground of a terminal, gets only what the terminal did not send it
// already: the kernel sends a Ctrl-C to the whole foreground process group,
// the program included, which would otherwise see it twice. The exception is
// a terminal's hangup, which the kernel sends to the session leader alone: it
// is passed on when the tool leads its session. Guards nest. When the outermost guard
// ends, the previous dispositions come back and a remembered signal is raised
// again, so the tool ends by that signal with its default action and its
// caller sees it.
class CancellationGuard {
 public:
  CancellationGuard();
  ~CancellationGuard();
  CancellationGuard(const CancellationGuard&) = delete;
  CancellationGuard& operator=(const CancellationGuard&) = delete;
  CancellationGuard(CancellationGuard&&) = delete;
  CancellationGuard& operator=(CancellationGuard&&) = delete;
};

// The first signal remembered since the outermost guard began, or 0.
int cancellationSignal() noexcept;

// Throws Cancelled when a signal has been remembered.
void throwIfCancelled();

// Whom a caught signal is passed on to: the one process, or the process
// group that it leads.
enum class SignalReach { Process, ProcessGroup };

// The signals that cancel the tool.
sigset_t cancellingSignals() noexcept;

// Makes the guards pass each signal they catch on to the process `pid`, or
// to the group it leads; 0 stops that. Set it while the signals are blocked, so that none slips
// through between the start of the process and this call, and clear it
// before the process is reaped, so that its id cannot have been given to
// another process meanwhile.
void forwardCancellationTo(pid_t pid, SignalReach reach) noexcept;

}  // namespace dravelin
