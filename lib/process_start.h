// SPDX-License-Identifier: Apache-2.0
#pragma once

// Starting one program: its argument vector, its standard streams, its
// descriptors, its signal state and its process group.

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/file_descriptor.h"

namespace dravelin {

// Whether the program leads a process group of its own or shares the tool's.
enum class Grouping { OwnGroup, ToolsGroup };

struct StartedProcess {
  pid_t pid;
  Grouping grouping;
  // The tool's ends of the program's standard output and standard error.
  FileDescriptor output;
  FileDescriptor error;
};

// Starts the program at `executable` directly, without a shell, with the
// argument vector `executable` followed by `arguments`, byte for byte. A
// path without "/" is not looked up on PATH: like any relative path it is
// taken relative to the current directory. The program inherits the tool's
// working directory and environment unchanged. Its standard input is an
// empty pipe; standard output and standard error are pipes whose read ends
// are returned. It gets no other descriptor of the tool, not even one the
// tool itself inherited open; it starts with SIGPIPE and SIGXFSZ at their
// default action and no signal blocked; other signals the tool ignores stay
// ignored. Outside the foreground of a terminal it leads a process group of
// its own; in it, it shares the tool's, so that a Ctrl-C reaches it from the
// terminal and it may read the terminal. The kernel sends it SIGTERM if the
// tool dies without a chance to pass anything on.
//
// Call it with every cancelling signal and SIGCHLD blocked, and reap the
// program. Throws ProcessStartFailure, with the system's error message, when
// the program cannot be started or the tool lacks what a start needs; a
// program whose exec failed is reaped already.
StartedProcess startProcess(const std::string& executable,
                            const std::vector<std::string>& arguments);

}  // namespace dravelin
