// SPDX-License-Identifier: Apache-2.0
#include "lib/output_capture.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "lib/cancellation.h"
#include "lib/clock.h"
#include "lib/system_error.h"
#include "lib/utf8.h"

namespace dravelin {

namespace {

// How long output still in flight may take to arrive once the program has
// ended, renewed by every chunk: a descendant that is still writing is read
// on, while one that only holds the pipes open delays nothing.
constexpr int64_t kGraceMs = 100;
// The whole wait for the pipes after the program's end, however much keeps
// arriving: a helper that writes on cannot hold the tool (Go's WaitDelay).
constexpr int64_t kPipeBoundMs = 1000;
constexpr size_t kReadSize = size_t{1} << 16;

}  // namespace

bool Capture::readSome() {
  // Left unset: read fills what it counts, and nothing else is looked at.
  std::array<char, kReadSize> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (;;) {
    const ssize_t count = read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw SystemError{errno};
    }
    if (count == 0) {
      fd.close();
      return false;
    }
    if (!dropping) text.append(buffer.data(), static_cast<size_t>(count));
    return true;
  }
}

void Capture::drop() {
  dropping = true;
  std::string().swap(text);
}

std::string Capture::take() { return decodeUtf8(std::move(text)); }

void captureUntilEnd(ChildProcess& child, Capture& output, Capture& error) {
  Capture* captures[] = {&output, &error};
  pollfd fds[] = {{output.descriptor(), POLLIN, 0}, {error.descriptor(), POLLIN, 0}};
  int64_t endedAt = 0;
  int64_t quietUntil = 0;
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || !child.hasEnded()) {
    const bool cancelled = cancellationSignal() != 0;
    if (cancelled) {
      output.drop();
      error.drop();
    }
    int64_t timeout = -1;
    if (child.hasEnded()) {
      const int64_t now = monotonicMs();
      if (endedAt == 0) {
        endedAt = now;
        quietUntil = now + kGraceMs;
      }
      // After a cancellation nothing more is wanted from the streams.
      if (cancelled || now >= endedAt + kPipeBoundMs) break;
      timeout = std::max<int64_t>(std::min(quietUntil, endedAt + kPipeBoundMs) - now, 0);
    }
    const int ready = child.wait(fds, 2, timeout);
    // Quiet only when the streams brought nothing for the whole grace: a
    // tool that was not scheduled meanwhile still reads what has arrived.
    if (ready == 0 && endedAt != 0 && monotonicMs() >= quietUntil) break;
    if (ready < 0) continue;
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (captures[i]->readSome()) {
        if (endedAt != 0) quietUntil = monotonicMs() + kGraceMs;
      } else {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  output.close();
  error.close();
}

}  // namespace dravelin
