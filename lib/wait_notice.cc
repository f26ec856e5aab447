// SPDX-License-Identifier: Apache-2.0
#include "lib/wait_notice.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "lib/cancellation.h"
#include "lib/clock.h"

namespace dravelin {

namespace {

// Keeps the wait notices in force and writes them to standard error. A ScopedWaitNotices holds
// only a pointer, so its notices must outlive it. noticeTimeout shortens a sleep so that
// giveNoticeIfDue can follow on time.
constexpr int64_t kNoticeAfterMs = 1000;

const WaitNotices* current = nullptr;
// The texts given already: each is given once.
const char* givenCancellation = nullptr;
const char* givenTerminal = nullptr;

// The text's address, not its content, marks it as given.
void give(std::string_view text, const char*& given) noexcept {
  if (text.empty() || given == text.data()) return;
  given = text.data();
  // Nothing more can be done when standard error cannot be written.
  (void)!write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

ScopedWaitNotices::ScopedWaitNotices(const WaitNotices& notices)
    : previous(std::exchange(current, &notices)) {}

ScopedWaitNotices::~ScopedWaitNotices() { current = previous; }

int64_t noticeTimeout(int64_t wantedMs) noexcept {
  const int64_t cancelledAt = cancelledAtMs();
  if (current == nullptr || cancelledAt == 0 || current->slowCancellation.empty() ||
      givenCancellation == current->slowCancellation.data()) {
    return wantedMs;
  }
  // 400 ms after the cancel 600 are left: a wait of 2000 or -1 becomes 600, one of 100 stays.
  const int64_t left = std::max<int64_t>(cancelledAt + kNoticeAfterMs - monotonicMs(), 0);
  return wantedMs < 0 ? left : std::min(wantedMs, left);
}

void giveNoticeIfDue() noexcept {
  // With -1, a result of 0 means due, and current is then not null.
  if (noticeTimeout(-1) == 0) give(current->slowCancellation, givenCancellation);
}

void giveTerminalNotice() noexcept {
  if (current != nullptr) give(current->terminalWanted, givenTerminal);
}

}  // namespace dravelin
