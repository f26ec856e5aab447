// SPDX-License-Identifier: Apache-2.0
#include "lib/cancellation.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>

namespace dravelin {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = std::size(kSignals);

// Shared with the handler: each is read or written in one access.
volatile sig_atomic_t rememberedSignal = 0;
// A process id, or its negative for the group it leads.
volatile sig_atomic_t forwardTarget = 0;
static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a process id must fit the handler's word");
// Whether the tool leads its session, set by the outermost guard.
volatile sig_atomic_t leadsSession = 0;

// Touched only outside the handler, while no signal can reach it.
int guardDepth = 0;
struct sigaction previousActions[kSignalCount];
bool caughtSignals[kSignalCount];

// Whether a program in the tool's own group still has to be sent the signal.
// One that the kernel
// sent (si_code > 0) came from the terminal to the whole foreground process
// group, the program included, and a second copy would look like a second
// Ctrl-C to it. But the kernel sends a terminal's hangup to the session
// leader alone: when that is the tool, the program has not had it.
bool mustPassOn(int signalNumber, const siginfo_t* info) {
  if (info->si_code <= 0) return true;
  return signalNumber == SIGHUP && leadsSession != 0;
}

void onSignal(int signalNumber, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (rememberedSignal == 0) rememberedSignal = signalNumber;
  const pid_t target = forwardTarget;
  if (target < 0 || (target > 0 && mustPassOn(signalNumber, info))) {
    kill(target, signalNumber);
    kill(target, SIGCONT);
  }
  errno = savedErrno;
}

}  // namespace

sigset_t cancellingSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signalNumber : kSignals) sigaddset(&set, signalNumber);
  return set;
}

Cancelled::Cancelled(int signalNumber) : number(signalNumber) {}

int Cancelled::signalNumber() const noexcept { return number; }

const char* Cancelled::what() const noexcept { return "cancelled by a signal"; }

CancellationGuard::CancellationGuard() {
  if (guardDepth++ > 0) return;
  leadsSession = getsid(0) == getpid() ? 1 : 0;
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  // One handler at a time; and the tool's own reads and writes go on as if
  // nothing had happened.
  action.sa_mask = cancellingSignals();
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], nullptr, &previousActions[i]);
    // An ignored signal was meant for someone else (a shell's background
    // job ignores SIGINT): it stays ignored and is not passed on.
    caughtSignals[i] = previousActions[i].sa_handler != SIG_IGN;
    if (caughtSignals[i]) sigaction(kSignals[i], &action, nullptr);
  }
}

CancellationGuard::~CancellationGuard() {
  if (--guardDepth > 0) return;
  // Blocked, a signal that comes while the dispositions are put back is
  // either remembered or left pending for its own default action.
  const sigset_t guarded = cancellingSignals();
  sigset_t previousMask;
  sigprocmask(SIG_BLOCK, &guarded, &previousMask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (caughtSignals[i]) sigaction(kSignals[i], &previousActions[i], nullptr);
  }
  const int signalNumber = rememberedSignal;
  rememberedSignal = 0;
  // Pending now, it is delivered with its default action as soon as the mask
  // comes back, and ends the tool.
  if (signalNumber != 0) (void)raise(signalNumber);
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

int cancellationSignal() noexcept { return rememberedSignal; }

void throwIfCancelled() {
  if (const int signalNumber = rememberedSignal; signalNumber != 0) throw Cancelled(signalNumber);
}

void forwardCancellationTo(pid_t pid, SignalReach reach) noexcept {
  forwardTarget = reach == SignalReach::ProcessGroup ? -pid : pid;
}

}  // namespace dravelin
