// SPDX-License-Identifier: Apache-2.0
#pragma once

// Cancelling the tool with SIGINT, SIGTERM, SIGHUP or SIGQUIT. The handler
// only records the signal; whatever runs acts on it at its next look: a
// program run passes it on and waits for what it started to end, a copy
// stops between chunks, a restore goes on to its end. The tool then unwinds,
// every guard does its work, and the tool ends by the signal in one place
// (runTool, through endBySignal), with its default action, so that its caller
// sees it. Once a command has settled its outcome, a signal is not acted on:
// what the tool reports is then what is on disk.

#include <signal.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace dravelin {

// The tool got a cancelling signal. Not a Failure: it is never printed as
// one; the tool ends by the signal instead.
class Cancelled : public std::exception {
 public:
  explicit Cancelled(int signalNumber, std::string note = {});
  int signalNumber() const noexcept { return number; }
  // A line the user must read all the same (where the package's bytes are
  // kept when they could not be put back), or empty.
  const std::string& note() const noexcept { return noteText; }
  const char* what() const noexcept override { return "cancelled by a signal"; }

 private:
  int number;
  std::string noteText;
};

// Who is to hear the signals recorded since the last look: the program's
// whole group, or the program alone when it shares the tool's group in the
// terminal's foreground, where the terminal has sent it its own copy.
enum class SignalReach { ProcessGroup, Process };

// The cancellation of one run of the tool. For its life, the cancelling
// signals that were not ignored when it was made (a shell ignores SIGINT for
// a background job, nohup ignores SIGHUP) are caught and recorded, and
// unblocked, so that a mask inherited from the parent cannot turn them off;
// at its end the previous dispositions and mask come back. One at a time:
// runTool makes it. `none()` is one that no signal reaches, for runs outside
// the tool's command.
class Cancellation {
 public:
  Cancellation();
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  static Cancellation& none();

  // The first cancelling signal recorded, or 0; 0 once settled.
  int signal() const noexcept;
  // Throws Cancelled when a signal is to be acted on.
  void throwIfCancelled() const;
  // From now on a cancel is not acted on: the command completes.
  void settle() noexcept;
  // When the first signal came, on monotonicMs's clock; 0 when none counts.
  int64_t cancelledAtMs() const noexcept;
  // The signals recorded since the last call that `reach` is to hear.
  // Call it with the cancelling signals blocked.
  sigset_t takeSignalsToPassOn(SignalReach reach) noexcept;
  // Whether a Ctrl-C or Ctrl-\ was typed at the terminal since the last
  // call, which an echoing terminal has shown as "^C" or "^\".
  bool keysTypedSinceTheLastLook() noexcept;

 private:
  enum class Catching { Signals, Nothing };
  explicit Cancellation(Catching catching) : catching(catching) {}

  Catching catching = Catching::Signals;
  bool settled = false;
  // The kernel sends a terminal's hangup to the session leader alone.
  bool leadsSession = false;
  struct sigaction previousActions[4]{};
  bool caught[4]{};
  sigset_t previousMask{};
  sig_atomic_t keysSeen = 0;
};

// A line told once on standard error when a wait that the user cannot hurry
// outlasts a cancel: due a second after the later of the cancel and the
// start of the wait, so that nobody reaches for SIGKILL without knowing what
// they would cut short. The wait starts when the notice is made.
class WaitNotice {
 public:
  WaitNotice(Cancellation& cancellation, std::string_view text);

  // Milliseconds until the notice is due (0: now), or -1 while none is
  // pending (no cancel, given already, or no text).
  int64_t msUntilDue() const noexcept;
  void giveIfDue() noexcept;

 private:
  Cancellation& cancellation;
  std::string_view text;
  int64_t startedAtMs;
  bool given = false;
};

// The cancelling signals.
sigset_t cancellingSignals() noexcept;

// The dispositions the tool keeps for its whole run, set once at its start:
// SIGPIPE and SIGXFSZ ignored, so that a write into a closed pipe or past a
// file-size limit fails as a write and is reported as one (the tool ends by
// SIGPIPE itself only after its command is done, and not at all when what
// could not be written reports something done; a copy is not cut short
// halfway), and SIGCHLD at its default, so that the tool's children stay its
// own to reap whatever it inherited.
void setToolSignals() noexcept;

// The signals of one program run, for its life: the cancelling signals and
// SIGCHLD blocked but inside its waits, so that none slips in between a
// look at the run's state and the next wait, and a SIGCHLD handler that only
// marks that a child changed, which wakes the wait. At its end the previous
// mask and handler come back. Every signal mask and handler of the tool is
// set here, in this file.
class WaitingSignals {
 public:
  WaitingSignals() noexcept;
  ~WaitingSignals();
  WaitingSignals(const WaitingSignals&) = delete;
  WaitingSignals& operator=(const WaitingSignals&) = delete;

  // The mask to wait with: the one before, SIGCHLD let through.
  const sigset_t& waitingMask() const noexcept { return waiting; }
  // Whether a child of the tool ended or stopped since the last call.
  bool takeChildChanged() noexcept;

 private:
  sigset_t previousMask{};
  sigset_t waiting{};
  struct sigaction previousChildAction {};
};

// Ends the tool by `signalNumber` with its default action, as if it had never
// been caught. As PID 1 of a PID namespace the tool cannot die by its own
// signal; it then returns 128 plus the signal's number, the status to exit
// with.
int endBySignal(int signalNumber);

}  // namespace dravelin
