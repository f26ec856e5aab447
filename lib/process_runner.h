// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs external programs to their end and captures what they print.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/captured_text.h"

namespace dravelin {

// The outcome of one finished program run.
struct RunResult {
  // The program's exit status; 128 plus the signal number when a signal
  // ended it.
  int64_t exitCode;
  // Everything the program wrote, complete and untouched, checked as UTF-8.
  CapturedText standardOutput;
  CapturedText standardError;
};

// Sees a program's standard output while the program still writes it, so
// that a caller can work on it as it arrives. It must not throw: what it
// finds is for the caller to report after the run.
class OutputObserver {
 public:
  virtual ~OutputObserver() = default;
  // `text` holds everything read so far; it has just grown at its end. Its
  // bytes may move as it grows, so keep offsets, not pointers.
  virtual void received(const CapturedText& text) noexcept = 0;
};

// Starts programs synchronously. It has no state; one instance serves the
// whole run of the tool.
//
// The program at `executable` is started directly, without a shell, with the
// argument vector `executable` followed by `arguments`, byte for byte. A path
// without "/" is not looked up on PATH: like any relative path it is taken
// relative to the current directory. The program inherits the tool's working
// directory and environment unchanged. Its standard input is an empty pipe
// (it reads end of file at once); standard output and standard error are
// captured whole. It gets no other descriptor of the tool, not even one the
// tool itself inherited open, and it starts with SIGPIPE at its default
// action (the tool ignores it) and no signal blocked; other signals the tool
// ignores stay ignored. The program is started with vfork and execve; a
// failed exec sends its errno back on a close-on-exec pipe, so the failure
// is reported the same natively, under valgrind and under qemu-user.
//
// The run ends when the program has ended and both streams have ended, or
// have brought nothing for 100 ms since: a helper that the program left
// running with the pipes open delays nothing, while one still writing is
// read to its end. The program is watched itself, not only through its
// pipes.
//
// Outside the foreground of a terminal the program leads a process group
// of its own; in it, it shares the tool's, so that a Ctrl-C reaches it from
// the terminal and it may read the terminal. The kernel sends it SIGTERM if
// the tool dies without a chance to pass anything on (SIGKILL).
//
// A run holds a CancellationGuard: SIGINT, SIGTERM, SIGHUP and SIGQUIT sent
// to the tool are passed on to the program's group, or to the program alone
// when it shares the tool's group, followed by SIGCONT; the run waits for
// the program's end as always, and then throws Cancelled instead of
// returning. After a cancellation the run also waits until no process of
// the program's own group is left, killing what is still there a second
// after the program ended; when the program has not ended within a second,
// the tool says on standard error that it is waiting. A signal remembered by
// an outer guard before the run makes it throw Cancelled at once, without
// starting anything.
class ProcessRunner {
 public:
  // Waits for the program's end and returns its result whatever its exit
  // code. Throws ProcessStartFailure (with the system's error message) when
  // the program cannot be started, and, once it has ended, FormatFailure when
  // its standard output or else its standard error is not UTF-8, or Cancelled
  // in place of all of these when the tool got a cancelling signal.
  // `observer`, when given, sees standard output as it arrives.
  RunResult runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                       OutputObserver* observer = nullptr) const;

  // Like runCommand, but a run with an exit code other than 0 throws
  // PlainFailure whose message is the run's standard error exactly as
  // captured. A UTF-8 fault is reported in its place.
  RunResult runCommandThrow(const std::string& executable,
                            const std::vector<std::string>& arguments,
                            OutputObserver* observer = nullptr) const;
};

}  // namespace dravelin
