// SPDX-License-Identifier: Apache-2.0
#include "lib/cancellation.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <utility>

namespace dravelin {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = std::size(kSignals);

// Shared with the handler, each read or written in one access.
volatile sig_atomic_t recordedSignal = 0;
// Whether signals are dropped because the outcome is settled.
volatile sig_atomic_t settled = 0;
// Signals still to be passed on, one bit per entry of kSignals: all of them,
// and those that the terminal did not send.
volatile sig_atomic_t toPassOn = 0;
volatile sig_atomic_t toPassOnOutsideTerminal = 0;
// Whether the tool leads its session: the kernel sends a terminal's hangup
// to the session leader alone.
volatile sig_atomic_t leadsSession = 0;
// When the first signal came, for the notice.
std::atomic<int64_t> recordedAtMs{0};
static_assert(std::atomic<int64_t>::is_always_lock_free,
              "the handler may only touch lock-free words");

// Touched only outside the handler.
struct sigaction previousActions[kSignalCount];
bool caughtSignals[kSignalCount];
sigset_t previousMask;

int indexOf(int signalNumber) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signalNumber) return static_cast<int>(i);
  }
  return -1;
}

// One that the kernel sent (si_code > 0) came from the terminal to its whole
// foreground process group, a program that shares the tool's group
// included, which would take a second copy for a second Ctrl-C. A hangup is
// the exception: the kernel sends it to the session leader alone.
bool fromOutsideTheTerminal(int signalNumber, const siginfo_t* info) {
  if (info->si_code <= 0) return true;
  return signalNumber == SIGHUP && leadsSession != 0;
}

void onSignal(int signalNumber, siginfo_t* info, void*) {
  if (settled != 0) return;
  const int savedErrno = errno;
  if (recordedSignal == 0) {
    recordedSignal = signalNumber;
    recordedAtMs.store(monotonicMs(), std::memory_order_relaxed);
  }
  const int bit = 1 << indexOf(signalNumber);
  toPassOn = toPassOn | bit;
  if (fromOutsideTheTerminal(signalNumber, info)) {
    toPassOnOutsideTerminal = toPassOnOutsideTerminal | bit;
  }
  errno = savedErrno;
}

}  // namespace

Cancelled::Cancelled(int signalNumber, std::string note)
    : number(signalNumber), noteText(std::move(note)) {}

int Cancelled::signalNumber() const noexcept { return number; }

const std::string& Cancelled::note() const noexcept { return noteText; }

const char* Cancelled::what() const noexcept { return "cancelled by a signal"; }

sigset_t cancellingSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signalNumber : kSignals) sigaddset(&set, signalNumber);
  return set;
}

CancellationHandling::CancellationHandling() {
  leadsSession = getsid(0) == getpid() ? 1 : 0;
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  // One handler at a time; the tool's own reads and writes go on as if
  // nothing had happened.
  action.sa_mask = cancellingSignals();
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigset_t caught;
  sigemptyset(&caught);
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], nullptr, &previousActions[i]);
    caughtSignals[i] = previousActions[i].sa_handler != SIG_IGN;
    if (!caughtSignals[i]) continue;
    sigaction(kSignals[i], &action, nullptr);
    sigaddset(&caught, kSignals[i]);
  }
  sigprocmask(SIG_UNBLOCK, &caught, &previousMask);
}

CancellationHandling::~CancellationHandling() {
  // Blocked while the dispositions go back, so that none is lost between.
  const sigset_t all = cancellingSignals();
  sigprocmask(SIG_BLOCK, &all, nullptr);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (caughtSignals[i]) sigaction(kSignals[i], &previousActions[i], nullptr);
  }
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

int cancellationSignal() noexcept { return recordedSignal; }

void throwIfCancelled() {
  if (const int signalNumber = recordedSignal; signalNumber != 0) throw Cancelled(signalNumber);
}

void settleOutcome() noexcept {
  settled = 1;
  recordedSignal = 0;
  toPassOn = 0;
  toPassOnOutsideTerminal = 0;
}

int endBySignal(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signalNumber, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signalNumber);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  (void)raise(signalNumber);
  // Still here: PID 1 of a PID namespace, which its own signal cannot end.
  return 128 + signalNumber;
}

sigset_t takeSignalsToPassOn(SignalReach reach) noexcept {
  const int bits = reach == SignalReach::ProcessGroup ? toPassOn : toPassOnOutsideTerminal;
  toPassOn = 0;
  toPassOnOutsideTerminal = 0;
  sigset_t set;
  sigemptyset(&set);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if ((bits & (1 << i)) != 0) sigaddset(&set, kSignals[i]);
  }
  return set;
}

int64_t cancelledAtMs() noexcept {
  return recordedSignal == 0 ? 0 : recordedAtMs.load(std::memory_order_relaxed);
}

int64_t monotonicMs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace dravelin
