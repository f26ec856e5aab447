// SPDX-License-Identifier: Apache-2.0
#pragma once

// The tool's standard output. Text is gathered in a buffer and written out
// in large pieces; a write that fails is remembered, so that the run can end
// with a failure status instead of claiming success. What a failure means
// depends on what was written: a listing that nobody reads any more is no
// loss, but the report of something already done is (see printDone).

#include <string>
#include <string_view>

namespace dravelin {

class Output {
 public:
  // Collects everything in memory, for tests.
  Output() = default;
  // Writes to the descriptor `fd`, which stays open.
  explicit Output(int fd) : fd(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view text);
  // Writes `text` and one line break.
  void print(std::string_view text);
  // Writes `text` and one line break as the report of something already
  // done, which `done` tells in a few words ("the RPM file is signed"). A
  // reader who cannot get it must still learn that: from now on a failed
  // write, even one into a pipe whose reader is gone, is to be reported with
  // those words.
  void printDone(std::string_view text, std::string done);
  // Writes out what is buffered. Returns false when some write failed.
  bool flush();

  // The error number of the first failed write, or 0.
  int error() const { return failedWith; }
  // The words of the last printDone, or empty.
  const std::string& done() const { return doneText; }
  // Everything written so far, for an output that collects in memory.
  const std::string& text() const { return buffer; }

 private:
  static constexpr size_t kFlushSize = 1 << 16;

  int fd = -1;
  std::string buffer;
  int failedWith = 0;
  std::string doneText;
};

// Writes all of `text` to `fd`, retrying after interruptions. Returns 0 or
// the error number of the failed write.
int writeAll(int fd, std::string_view text);

// The tool's one writer of standard error: `text` whole, at once. Nothing
// more can be done when standard error cannot be written.
void writeError(std::string_view text) noexcept;

// A notice of the tool's on standard error. After a Ctrl-C or Ctrl-\ typed
// at a terminal that echoes control keys (`afterTypedKeys`), the cursor
// stands after its "^C": the notice then starts on a line of its own.
// Anywhere else its bytes go out as they are.
void giveNotice(std::string_view text, bool afterTypedKeys) noexcept;

}  // namespace dravelin
