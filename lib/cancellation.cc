// SPDX-License-Identifier: Apache-2.0
#include "lib/cancellation.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "lib/clock.h"
#include "lib/output.h"

namespace dravelin {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = std::size(kSignals);
constexpr int64_t kNoticeAfterMs = 1000;

// What the handler writes, each read or written in one access: the first
// signal and when it came, and the signals still to be passed on, one bit per
// entry of kSignals, split by who sent them. One the kernel sent (si_code > 0)
// came from the terminal to its whole foreground group.
volatile sig_atomic_t recordedSignal = 0;
std::atomic<int64_t> recordedAtMs{0};
static_assert(std::atomic<int64_t>::is_always_lock_free,
              "the handler may only touch lock-free words");
volatile sig_atomic_t fromOutsideBits = 0;
volatile sig_atomic_t fromTerminalBits = 0;
// How many Ctrl-C and Ctrl-\ the terminal has sent, each of which it may
// have echoed; and how many of them a notice has followed.
volatile sig_atomic_t typedKeys = 0;
// Set when a child of the tool has ended or stopped; the handler runs only
// inside a run's wait, which it wakes.
volatile sig_atomic_t childChanged = 0;
void onChildChanged(int) { childChanged = 1; }

int bitOf(int signalNumber) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signalNumber) return 1 << i;
  }
  return 0;
}

void onSignal(int signalNumber, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (recordedSignal == 0) {
    recordedSignal = signalNumber;
    recordedAtMs.store(monotonicMs(), std::memory_order_relaxed);
  }
  if (info->si_code > 0) {
    fromTerminalBits = fromTerminalBits | bitOf(signalNumber);
    if (signalNumber == SIGINT || signalNumber == SIGQUIT) typedKeys = typedKeys + 1;
  } else {
    fromOutsideBits = fromOutsideBits | bitOf(signalNumber);
  }
  errno = savedErrno;
}

}  // namespace

Cancelled::Cancelled(int signalNumber, std::string note)
    : number(signalNumber), noteText(std::move(note)) {}

sigset_t cancellingSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signalNumber : kSignals) sigaddset(&set, signalNumber);
  return set;
}

Cancellation::Cancellation() : leadsSession(getsid(0) == getpid()) {
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  // One handler at a time; the tool's own reads and writes go on as if
  // nothing had happened.
  action.sa_mask = cancellingSignals();
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], nullptr, &previousActions[i]);
    caught[i] = previousActions[i].sa_handler != SIG_IGN;
    if (!caught[i]) continue;
    sigaction(kSignals[i], &action, nullptr);
    sigaddset(&unblock, kSignals[i]);
  }
  sigprocmask(SIG_UNBLOCK, &unblock, &previousMask);
}

Cancellation::~Cancellation() {
  if (catching == Catching::Nothing) return;
  // Blocked while the dispositions go back, so that none is lost between.
  const sigset_t all = cancellingSignals();
  sigprocmask(SIG_BLOCK, &all, nullptr);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (caught[i]) sigaction(kSignals[i], &previousActions[i], nullptr);
  }
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

Cancellation& Cancellation::none() {
  static Cancellation nothing(Catching::Nothing);
  return nothing;
}

int Cancellation::signal() const noexcept {
  return catching == Catching::Signals && !settled ? recordedSignal : 0;
}

void Cancellation::throwIfCancelled() const {
  if (const int signalNumber = signal(); signalNumber != 0) throw Cancelled(signalNumber);
}

void Cancellation::settle() noexcept { settled = true; }

int64_t Cancellation::cancelledAtMs() const noexcept {
  return signal() == 0 ? 0 : recordedAtMs.load(std::memory_order_relaxed);
}

sigset_t Cancellation::takeSignalsToPassOn(SignalReach reach) noexcept {
  sigset_t set;
  sigemptyset(&set);
  if (signal() == 0) return set;
  int bits = fromOutsideBits;
  // The terminal sent its own copy to the program, except a hangup, which
  // the kernel sends to the session leader alone.
  if (reach == SignalReach::ProcessGroup) {
    bits |= fromTerminalBits;
  } else if (leadsSession) {
    bits |= fromTerminalBits & bitOf(SIGHUP);
  }
  fromOutsideBits = 0;
  fromTerminalBits = 0;
  for (size_t i = 0; i < kSignalCount; ++i) {
    if ((bits & (1 << i)) != 0) sigaddset(&set, kSignals[i]);
  }
  return set;
}

WaitNotice::WaitNotice(Cancellation& cancellation, std::string_view text)
    : cancellation(cancellation), text(text), startedAtMs(monotonicMs()) {}

int64_t WaitNotice::msUntilDue() const noexcept {
  const int64_t cancelledAt = cancellation.cancelledAtMs();
  if (given || text.empty() || cancelledAt == 0) return -1;
  return std::max<int64_t>(std::max(cancelledAt, startedAtMs) + kNoticeAfterMs - monotonicMs(), 0);
}

void WaitNotice::giveIfDue() noexcept {
  if (msUntilDue() != 0) return;
  given = true;
  giveNotice(text, cancellation.keysTypedSinceTheLastLook());
}

bool Cancellation::keysTypedSinceTheLastLook() noexcept {
  const sig_atomic_t typed = typedKeys;
  return std::exchange(keysSeen, typed) != typed;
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

WaitingSignals::WaitingSignals() noexcept {
  sigset_t blocked = cancellingSignals();
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, &previousMask);
  waiting = previousMask;
  sigdelset(&waiting, SIGCHLD);
  struct sigaction action {};
  action.sa_handler = onChildChanged;
  sigaction(SIGCHLD, &action, &previousChildAction);
}

WaitingSignals::~WaitingSignals() {
  sigaction(SIGCHLD, &previousChildAction, nullptr);
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

bool WaitingSignals::takeChildChanged() noexcept {
  if (childChanged == 0) return false;
  childChanged = 0;
  return true;
}

void setToolSignals() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &byDefault, nullptr);
}

}  // namespace dravelin
