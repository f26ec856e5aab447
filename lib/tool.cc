// SPDX-License-Identifier: Apache-2.0
#include "lib/tool.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "lib/cancellation.h"
#include "lib/failures.h"
#include "lib/messages.h"
#include "lib/output.h"
#include "lib/process_runner.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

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
    writeError(concat({messages::kCannotWriteOutput, std::strerror(EBADF), "\n"}));
    return 1;
  }
  setToolSignals();

  // Orphans of the SDK's programs come to the tool, not to init, so that it
  // can end and reap them (tini, systemd). Where the system refuses, they go
  // to init as they always did.
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1);

  Output output(STDOUT_FILENO);
  int status = 0;
  int cancelledBy = 0;
  {
    Cancellation cancellation;
    const ProcessRunner processRunner(cancellation);
    try {
      CommandRunner::run(words, commands, processRunner, output, cancellation);
    } catch (const Cancelled& cancelled) {
      cancelledBy = cancelled.signalNumber();
      if (!cancelled.note().empty()) {
        giveNotice(cancelled.note() + "\n", cancellation.keysTypedSinceTheLastLook());
      }
    } catch (const Failure& failure) {
      status = 1;
      // A failure that a cancellation brought about is not the tool's to
      // tell: the signal is.
      if (cancellation.signal() == 0) {
        output.flush();
        writeError(concat({messages::kErrorLead, failure.textForm(), "\n"}));
      }
    } catch (const ArgumentError& error) {
      output.flush();
      writeError(error.textForm() + "\n");
      status = 2;
    } catch (const std::exception& error) {
      output.flush();
      writeError(concat({messages::kErrorLead, error.what(), "\n"}));
      status = 1;
    }
    if (cancelledBy == 0) cancelledBy = cancellation.signal();
  }
  // The one way out of a cancellation, once every guard of the command has
  // done its work. Nothing more is printed.
  if (cancelledBy != 0) return endBySignal(cancelledBy);
  if (!output.flush()) {
    // A reader that went away (head, a pager that quit) wants no more: the
    // tool ends quietly by SIGPIPE, as coreutils and git do, instead of with
    // a status of its own. Unless what it missed tells of something done.
    if (output.error() == EPIPE && output.done().empty()) return endBySignal(SIGPIPE);
    std::string text = concat({messages::kCannotWriteOutput, std::strerror(output.error())});
    if (!output.done().empty()) text += concat({"; ", output.done()});
    writeError(text + "\n");
    return 1;
  }
  return status;
}

}  // namespace dravelin
