// SPDX-License-Identifier: Apache-2.0
#pragma once

// Cancelling the tool with SIGINT, SIGTERM, SIGHUP or SIGQUIT. The handler
// only records the signal. Whatever is running acts on it at its next look:
// a program run passes it on to the program and waits for its end, a copy
// stops, a restore goes on to its end. The tool then unwinds, every guard
// does its work whatever order it was declared in, and the tool ends by the
// signal in one place, `endBySignal`, with its default action, so that its
// caller sees it. Once a command's outcome is settled, a signal is dropped
// instead: what the tool reports is then what is on disk.

#include <signal.h>

#include <cstdint>
#include <exception>
#include <string>

namespace dravelin {

// The tool got a cancelling signal. Not a Failure: it is never printed; the
// tool ends by the signal instead.
class Cancelled : public std::exception {
 public:
  explicit Cancelled(int signalNumber, std::string note = {});
  int signalNumber() const noexcept;
  // A line the user must read all the same (where the package's bytes are
  // kept when they could not be put back), or empty.
  const std::string& note() const noexcept;
  const char* what() const noexcept override;

 private:
  int number;
  std::string noteText;
};

// For its life, the cancelling signals that were not ignored when it was made
// (a shell ignores SIGINT for a background job, nohup ignores SIGHUP) are
// caught and recorded, and unblocked, so that a mask inherited from the
// parent cannot turn them off. One at a time: the tool makes one at its
// start. At its end the previous dispositions and mask come back; a recorded
// signal stays recorded for endBySignal.
class CancellationHandling {
 public:
  CancellationHandling();
  ~CancellationHandling();
  CancellationHandling(const CancellationHandling&) = delete;
  CancellationHandling& operator=(const CancellationHandling&) = delete;
};

// The first cancelling signal recorded and not dropped, or 0.
int cancellationSignal() noexcept;

// Throws Cancelled when a signal has been recorded.
void throwIfCancelled();

// The command's outcome is settled (both of sign's SDK runs succeeded): from
// now on cancelling signals are dropped and the command completes.
void settleOutcome() noexcept;

// The one way out: ends the tool by `signalNumber` with its default action,
// as if it had never been caught. As PID 1 of a PID namespace the tool cannot
// die by its own signal; it then returns 128 plus the signal's number, the
// status to exit with.
int endBySignal(int signalNumber);

// The cancelling signals.
sigset_t cancellingSignals() noexcept;

// Who is to hear the signals recorded since the last call: every one when
// the program leads a group of its own, or only those the terminal did not
// send to the program already when it shares the tool's group in the
// terminal's foreground. Call it with the cancelling signals blocked.
enum class SignalReach { Process, ProcessGroup };
sigset_t takeSignalsToPassOn(SignalReach reach) noexcept;

// When the first cancelling signal came, on the monotonicMs clock; 0 when
// none has come.
int64_t cancelledAtMs() noexcept;

// Milliseconds on a clock that only moves forward.
int64_t monotonicMs() noexcept;

}  // namespace dravelin
