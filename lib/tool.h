// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "lib/commands/command.h"

namespace dravelin {

// The whole of `main`: runs the command line `words` (without the program
// name) against `commands`, reports a failure on standard error, and returns
// the exit status: 0 on success, 1 for a failure or output that could not be
// written, 2 for a wrong use of an option. A cancelled tool ends by its
// signal instead, and one whose standard output is a pipe that nobody reads
// any more by SIGPIPE, unless what it could not write told of something done.
int runTool(const std::vector<std::string>& words, const CommandList& commands);

}  // namespace dravelin
