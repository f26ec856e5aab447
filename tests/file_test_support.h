// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers of the tests that look at files: the package, its copy, and the
// folders that hold them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "lib/sha256.h"
#include "tests/test_support.h"

namespace dravelin {

// The bytes of what has the name `path` (a link's target's), or nothing
// when nothing has that name.
inline std::optional<std::string> bytesAt(const std::filesystem::path& path) {
  if (!std::filesystem::exists(std::filesystem::symlink_status(path))) return std::nullopt;
  return readFile(path);
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes,
                      std::ios::openmode mode = {}) {
  std::ofstream(path, std::ios::binary | mode) << bytes;
}

// A mode as the tool's notes and records write it: four octal digits.
inline std::string octal(mode_t mode) {
  std::string digits;
  for (mode &= 07777; mode != 0 || digits.size() < 4; mode /= 8) {
    digits.insert(digits.begin(), static_cast<char>('0' + mode % 8));
  }
  return digits;
}

inline struct stat statusOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The SHA-256 of `bytes` in lowercase hex, as a copy's record carries it.
inline std::string sha256Of(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

// The value of the extended attribute `name` of the file at `path` (not
// followed when a link), or nothing.
inline std::optional<std::string> attributeOf(const std::filesystem::path& path,
                                              const std::string& name) {
  std::string value(4096, '\0');
  const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<size_t>(n));
  return value;
}

// Makes `folder` take no new file for the life of the object, while the
// files in it can still be written: for root, whom permissions do not stop,
// by the immutable flag (chattr +i); for anyone else by mode 0555.
// `reason()` says why not, when the folder could not be made so.
class FolderThatTakesNoFile {
 public:
  explicit FolderThatTakesNoFile(const std::filesystem::path& folder) : folder(folder) {
    if (geteuid() != 0) {
      std::filesystem::permissions(folder, std::filesystem::perms(0555));
      return;
    }
    if (!setImmutable(true)) {
      why = std::string("cannot make a folder immutable: ") + std::strerror(errno);
    }
  }
  ~FolderThatTakesNoFile() {
    if (geteuid() != 0) {
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
    } else if (why.empty()) {
      setImmutable(false);
    }
  }
  FolderThatTakesNoFile(const FolderThatTakesNoFile&) = delete;
  FolderThatTakesNoFile& operator=(const FolderThatTakesNoFile&) = delete;

  const std::string& reason() const { return why; }

 private:
  bool setImmutable(bool on) const {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return done;
  }

  std::filesystem::path folder;
  std::string why;
};

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name(name) {
    if (const char* old = getenv(name)) saved = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (saved) {
      setenv(name, saved->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name;
  std::optional<std::string> saved;
};

}  // namespace dravelin
