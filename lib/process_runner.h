// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs external programs to their end and captures what they print.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/cancellation.h"

namespace dravelin {

// The outcome of one finished program run.
struct RunResult {
  // The program's exit status; 128 plus the signal number when a signal
  // ended it.
  int64_t exitCode;
  // Everything the program wrote, complete and untouched, checked as UTF-8.
  std::string standardOutput;
  std::string standardError;
};

// Starts programs synchronously. It has no state; one instance serves the
// whole run of the tool. How a program is started is startProcess's
// (lib/process_start.h), how its output is read captureUntilEnd's
// (lib/output_capture.h).
//
// Cancelling signals that the tool records while a program runs are passed
// on to the program's group, or to the program alone when it shares the
// tool's group in a terminal's foreground, followed by SIGCONT; the run
// waits for the program's end, killing it ten seconds after the signal if it
// is still there, and then throws Cancelled instead of returning. A
// signal recorded before the run starts nothing.
//
// After a run that was cancelled or did not succeed (an exit code other than
// 0), nothing of the run that the tool can reach is left running when the
// call returns or throws: what is left of the program's group gets SIGTERM,
// and a second later SIGKILL. After a success, a helper that the program
// left running stays.
class ProcessRunner {
 public:
  // Runs that `cancellation` cancels; by default, runs that nothing cancels.
  explicit ProcessRunner(Cancellation& cancellation = Cancellation::none())
      : runCancellation(cancellation) {}

  // What cancels the runs; sign settles it once its outcome is on disk.
  Cancellation& cancellation() const { return runCancellation; }

  // Waits for the program's end and returns its result whatever its exit
  // code. Throws ProcessStartFailure (with the system's error message) when
  // the program cannot be started, and, once it has ended, FormatFailure when
  // its standard output or else its standard error is not UTF-8, or Cancelled
  // in place of all of these when the tool got a cancelling signal.
  RunResult runCommand(const std::string& executable,
                       const std::vector<std::string>& arguments) const;

  // Like runCommand, but a run with an exit code other than 0 throws
  // PlainFailure whose message is the run's standard error exactly as
  // captured. A UTF-8 fault is reported in its place.
  RunResult runCommandThrow(const std::string& executable,
                            const std::vector<std::string>& arguments) const;

 private:
  Cancellation& runCancellation;
};

}  // namespace dravelin
