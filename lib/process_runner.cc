// SPDX-License-Identifier: Apache-2.0
#include "lib/process_runner.h"

#include <cstring>
#include <utility>

#include "lib/cancellation.h"
#include "lib/child_process.h"
#include "lib/failures.h"
#include "lib/output_capture.h"
#include "lib/process_start.h"
#include "lib/system_error.h"

namespace dravelin {

RunResult ProcessRunner::runCommand(const std::string& executable,
                                    const std::vector<std::string>& arguments) const {
  // Made first, so that the program is waited for only after the pipes
  // below are closed, when a program still writing fails instead of
  // blocking.
  ChildProcess child;
  // Looked at with the signals blocked: one that came before starts nothing,
  // and one that comes now waits for the run to hear it.
  throwIfCancelled();
  StartedProcess started = startProcess(executable, arguments);
  child.watch(started.pid, started.grouping);
  Capture output(std::move(started.output));
  Capture error(std::move(started.error));
  try {
    captureUntilEnd(child, output, error);
    child.awaitEnd();
  } catch (const SystemError& systemError) {
    output.close();
    error.close();
    throw PlainFailure("Cannot read the output of " + executable + ": " +
                       std::strerror(systemError.errorCode));
  }
  if (child.statusLost()) {
    // Only when the tool runs with SIGCHLD ignored, which reaps children
    // unasked.
    throw PlainFailure("Cannot get the exit status of " + executable + ": " +
                       std::strerror(ECHILD));
  }
  if (cancellationSignal() != 0 || child.exitCode() != 0) child.endTheRest();
  // The program has ended; a signal that came meanwhile outweighs whatever
  // the run gave.
  throwIfCancelled();
  // Standard output first, so its fault is the one reported.
  std::string standardOutput = output.take();
  std::string standardError = error.take();
  return {child.exitCode(), std::move(standardOutput), std::move(standardError)};
}

RunResult ProcessRunner::runCommandThrow(const std::string& executable,
                                         const std::vector<std::string>& arguments) const {
  RunResult result = runCommand(executable, arguments);
  if (result.exitCode != 0) throw PlainFailure(std::move(result.standardError));
  return result;
}

}  // namespace dravelin
