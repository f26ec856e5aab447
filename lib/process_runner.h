// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs external programs to their end and captures what they print.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cancellation.h"

namespace dravelin {

// The outcome of one finished program run.
struct RunResult {
  // The program's exit status; 128 plus the signal number when a signal
  // ended it.
  int64_t exitCode;
  // What the program wrote, checked as UTF-8 to the last byte: standard
  // output complete and untouched, or empty when the run only checks it;
  // standard error complete and untouched up to 2 MiB, past that its first
  // and last MiB with the line "[<n> bytes left out]" between them.
  std::string standardOutput;
  std::string standardError;
};

// What a run keeps of the program's standard output: all of it, up to
// kKeptOutputBound bytes, or nothing but the check, as it streams, that it is
// UTF-8.
enum class StandardOutput { Keep, CheckOnly };

// The most of standard output that a run keeps; a run whose program writes
// more fails (RunOptions::outputBoundFailure), so that the tool's memory is
// bounded whatever the program prints. A power of two: what is kept grows
// by powers of two up to it.
constexpr size_t kKeptOutputBound = size_t{256} << 20;
static_assert((kKeptOutputBound & (kKeptOutputBound - 1)) == 0);

// What a run may leave running: the helpers that a program which succeeded
// left behind (an agent, a session server) stay; or nothing that the run
// started, however it ended. Whatever the choice, nothing of a run that did
// not succeed or was cancelled is left.
enum class Leftovers { StayAfterSuccess, None };

struct RunOptions {
  StandardOutput output = StandardOutput::Keep;
  Leftovers leftovers = Leftovers::StayAfterSuccess;
  // Told once on standard error when a cancelled run takes a second to end.
  std::string_view slowCancelNotice = {};
  // Told once on standard error when the program is stopped for wanting the
  // terminal, which it may not read.
  std::string_view terminalNotice = {};
  // The message of the PlainFailure of a run that keeps standard output
  // and whose program writes more than kKeptOutputBound bytes to it; by
  // default "<executable> wrote more than <bound> bytes to standard output".
  std::string_view outputBoundFailure = {};
};

// Starts programs synchronously and waits for them in one loop that reads
// both pipes, reaps, passes cancelling signals on and keeps every bound of
// docs/processes.md. How a program is started is startProcess's
// (lib/process_start.h).
//
// Cancelling signals that `cancellation` records while a program runs are
// passed on to the program's group, or to the program alone when it shares
// the tool's group in a terminal's foreground, followed by SIGCONT; the run
// reads and drops the output until what it started has ended (the program
// is killed ten seconds after the signal), and then throws Cancelled instead
// of returning. A signal recorded before the run starts nothing.
//
// Once the program has ended, what is left of the run (its process group,
// and every descendant of the tool that the run left in the tool's session)
// is ended when the run was cancelled, did not succeed, or leaves nothing:
// SIGTERM and SIGCONT, and SIGKILL a second later, again and again until
// none is left or the bound passes.
class ProcessRunner {
 public:
  // Runs that `cancellation` cancels; by default, runs that nothing cancels.
  explicit ProcessRunner(Cancellation& cancellation = Cancellation::none())
      : runCancellation(cancellation) {}

  // Waits for the program's end and returns its result whatever its exit
  // code. Throws ProcessStartFailure (with the system's error message) when
  // the program cannot be started, and, once it has ended, FormatFailure when
  // its standard output or else its standard error is not UTF-8, else
  // PlainFailure when it wrote more standard output than the run keeps, or
  // Cancelled in place of all of these when the tool got a cancelling signal.
  RunResult runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                       const RunOptions& options = {}) const;

  // Like runCommand, but a run with an exit code other than 0 throws
  // PlainFailure whose message is the run's standard error exactly as
  // captured. A UTF-8 fault is reported in its place.
  RunResult runCommandThrow(const std::string& executable,
                            const std::vector<std::string>& arguments,
                            const RunOptions& options = {}) const;

  // Ends every descendant of the tool, in any session (a daemon too), that
  // the tool may look at and that holds the file `device`/`inode` open for
  // writing: SIGTERM and SIGCONT, and SIGKILL a second later, again until
  // none is left or the bound passes. Without /proc it can find none.
  void endWritersOf(dev_t device, ino_t inode) const;

 private:
  Cancellation& runCancellation;
};

}  // namespace dravelin
