// SPDX-License-Identifier: Apache-2.0
#include "lib/tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "lib/cancellation.h"
#include "lib/failures.h"
#include "lib/output.h"
#include "lib/process_runner.h"

namespace dravelin {

namespace {

void report(const std::string& text) { writeAll(STDERR_FILENO, text); }

// Ends the tool by `signalNumber` with its default action, as if it had
// never been caught.
int endBySignal(int signalNumber) {
  (void)std::signal(signalNumber, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signalNumber);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  (void)raise(signalNumber);
  return 128 + signalNumber;
}

// Makes sure descriptors 0, 1 and 2 are open, so that no pipe or file the
// tool opens later takes their place. Returns false when standard output
// was closed.
bool openStandardDescriptors() {
  bool outputOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) outputOpen = false;
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd && opened >= 0) close(opened);
  }
  return outputOpen;
}

}  // namespace

int runTool(const std::vector<std::string>& words, const CommandList& commands) {
  if (!openStandardDescriptors()) {
    report("dravelin: cannot write standard output: " + std::string(std::strerror(EBADF)) + "\n");
    return 1;
  }
  // signal() fails only for a bad signal number or SIGKILL and SIGSTOP, so
  // neither result below can be SIG_ERR.
  // A closed pipe on standard output is reported like any failed write.
  std::signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c)
  // A file-size limit makes a write fail with EFBIG, reported like any
  // other failed write, instead of killing the tool halfway through a copy.
  std::signal(SIGXFSZ, SIG_IGN);  // NOLINT(cert-err33-c)
  // Children must stay ours to reap, whatever disposition we inherited.
  std::signal(SIGCHLD, SIG_DFL);  // NOLINT(cert-err33-c)

  Output output(STDOUT_FILENO);
  const ProcessRunner processRunner{};
  int status = 0;
  try {
    CommandRunner::run(words, commands, processRunner, output);
  } catch (const Failure& failure) {
    output.flush();
    report("Error: " + failure.textForm() + "\n");
    status = 1;
  } catch (const ArgumentError& error) {
    output.flush();
    report(error.textForm() + "\n");
    status = 2;
  } catch (const Cancelled& cancelled) {
    // The guards raise the signal again as they end; this is for a
    // cancellation that outlived them. Nothing more is printed.
    return endBySignal(cancelled.signalNumber());
  } catch (const std::exception& error) {
    output.flush();
    report("Error: " + std::string(error.what()) + "\n");
    status = 1;
  }
  if (!output.flush()) {
    report("dravelin: cannot write standard output: " + std::string(std::strerror(output.error())) +
           "\n");
    return 1;
  }
  return status;
}

}  // namespace dravelin
