// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the tool tells the user, on standard error, while it waits for
// something it cannot hurry: whoever starts the wait says what to tell, the
// loops that wait say when.

#include <cstdint>
#include <string_view>

namespace dravelin {

struct WaitNotices {
  // Given once when a cancellation has not been carried out a second after
  // its signal, so that nobody reaches for SIGKILL without knowing what they
  // cut short.
  std::string_view slowCancellation;
  // Given once when the program stopped because it wants the terminal,
  // which it may not use.
  std::string_view terminalWanted = {};
};

// Makes `notices` the ones given for its life.
class ScopedWaitNotices {
 public:
  explicit ScopedWaitNotices(const WaitNotices& notices);
  ~ScopedWaitNotices();
  ScopedWaitNotices(const ScopedWaitNotices&) = delete;
  ScopedWaitNotices& operator=(const ScopedWaitNotices&) = delete;

 private:
  const WaitNotices* previous;
};

// `wantedMs` (forever when negative), shortened so that the notice of a slow
// cancellation comes on time.
int64_t noticeTimeout(int64_t wantedMs) noexcept;
// Gives the notice of a slow cancellation when it is due.
void giveNoticeIfDue() noexcept;
// Gives the notice of a program that wants the terminal.
void giveTerminalNotice() noexcept;

}  // namespace dravelin
