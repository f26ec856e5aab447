// SPDX-License-Identifier: Apache-2.0
#pragma once

// Ownership of one open file descriptor.

#include <unistd.h>

#include <utility>

namespace dravelin {

// Owns an open descriptor and closes it when destroyed. Moving hands the
// descriptor over; copying is not possible, so it is closed exactly once.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd = other.release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const noexcept { return fd; }
  bool isOpen() const noexcept { return fd >= 0; }

  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd, -1); }

  // Closes now. Linux frees the descriptor even when close() fails with
  // EINTR, so retrying could close a descriptor opened meanwhile elsewhere.
  void close() noexcept {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }

 private:
  int fd = -1;
};

}  // namespace dravelin
