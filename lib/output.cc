// SPDX-License-Identifier: Apache-2.0
#include "lib/output.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dravelin {

void Output::write(std::string_view text) {
  // A large piece goes out as it is when nothing waits before it: copying
  // it into the buffer first would only cost another pass over its bytes.
  if (fd >= 0 && buffer.empty() && text.size() >= kFlushSize / 2) {
    if (failedWith == 0) failedWith = writeAll(fd, text);
    return;
  }
  buffer += text;
  if (fd >= 0 && buffer.size() >= kFlushSize) flush();
}

void Output::print(std::string_view text) {
  write(text);
  write("\n");
}

void Output::printDone(std::string_view text, std::string done) {
  doneText = std::move(done);
  print(text);
}

bool Output::flush() {
  if (fd < 0) return failedWith == 0;
  if (failedWith == 0) failedWith = writeAll(fd, buffer);
  buffer.clear();
  return failedWith == 0;
}

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

void writeError(std::string_view text) noexcept { (void)writeAll(STDERR_FILENO, text); }

void giveNotice(std::string_view text, bool afterTypedKeys) noexcept {
  termios modes{};
  if (afterTypedKeys && tcgetattr(STDERR_FILENO, &modes) == 0 &&
      (modes.c_lflag & (ECHO | ECHOCTL)) == (ECHO | ECHOCTL)) {
    writeError("\n");
  }
  writeError(text);
}

}  // namespace dravelin
