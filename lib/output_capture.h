// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading a program's standard output and standard error while it runs.

#include <string>

#include "lib/child_process.h"
#include "lib/file_descriptor.h"

namespace dravelin {

// One stream's bytes, read as they arrive.
class Capture {
 public:
  explicit Capture(FileDescriptor fd) : fd(std::move(fd)) {}

  int descriptor() const { return fd.get(); }

  // Reads what is available; at the end of the stream closes it and returns
  // false.
  bool readSome();
  void close() { fd.close(); }
  // From now on what arrives is read and dropped, and what was kept goes:
  // nobody will look at the output of a cancelled run.
  void drop();

  // The whole text, once it is known to be strict UTF-8; a FormatFailure
  // for its first faulty sequence otherwise.
  std::string take();

 private:
  FileDescriptor fd;
  std::string text;
  bool dropping = false;
};

// Reads both streams as data arrives, so that a program that fills one pipe
// while the tool waits on the other cannot stall, until the program has
// ended and both streams have ended too, or until the wait after the
// program's end is over: 100 ms after the last chunk, and one second after
// the end at most. A helper that the program left running with the pipes
// open is left behind with them closed; what it writes later is not waited
// for. Once the run is cancelled, the output is dropped as it arrives.
void captureUntilEnd(ChildProcess& child, Capture& output, Capture& error);

}  // namespace dravelin
