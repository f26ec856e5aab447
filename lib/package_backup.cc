// SPDX-License-Identifier: Apache-2.0
#include "lib/package_backup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace dravelin {

namespace {

constexpr const char* kCannotCopy = "Cannot keep a copy of the RPM file";
// copy_file_range asks for this much at a time; the kernel may move less.
constexpr size_t kCopyRequest = size_t{1} << 24;
constexpr size_t kBufferSize = size_t{1} << 16;
// Keeps ".<name>.dravelin-XXXXXX" within the 255 bytes a file name may have.
constexpr size_t kMaxNamePart = 200;

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string copyName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string copy = ".";
  copy.append(name, 0, kMaxNamePart);
  copy += ".dravelin-XXXXXX";
  return copy;
}

std::string temporaryFolder() {
  const char* folder = getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// Reads up to `length` bytes at `offset`, fewer only at the end of the
// file. Returns the count, or -1 on an error.
ssize_t readFully(int fd, char* buffer, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Copies the whole of `from` over the start of `to`, both from offset 0.
// Sets `copied` and returns 0, or returns the error that stopped it.
int copyBytes(int from, int to, off_t& copied) {
  loff_t in = 0;
  loff_t out = 0;
  for (;;) {
    const ssize_t n = copy_file_range(from, &in, to, &out, kCopyRequest, 0);
    if (n == 0) {
      copied = in;
      return 0;
    }
    if (n < 0 && errno != EINTR) break;
  }
  // Not offered between these two files (another file system, an older
  // kernel): reads and writes go on from where it stopped, and meet any real
  // error, such as a full disk, again.
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    const ssize_t n = readFully(from, buffer.data(), buffer.size(), in);
    if (n < 0) return errno;
    if (n == 0) {
      copied = in;
      return 0;
    }
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = pwrite(to, buffer.data() + written, static_cast<size_t>(n - written), out);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      written += w;
      out += w;
    }
    in += n;
  }
}

}  // namespace

PackageBackup::PackageBackup(const std::string& path) : path(path) {
  const FileDescriptor package(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!package.isOpen()) throw FileFailure(kCannotCopy, path, OsError::fromErrno(errno));
  struct stat status {};
  if (fstat(package.get(), &status) != 0) {
    throw FileFailure(kCannotCopy, path, OsError::fromErrno(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    throw FileFailure(kCannotCopy, path, OsError{"Not a regular file", std::nullopt});
  }

  const std::string name = copyName(path);
  if (copyInto(folderOf(path) + name, package.get()) == 0) return;
  // A folder the user may not write to, or a full file system: the
  // temporary folder may still take the copy.
  const std::string temporary = temporaryFolder();
  const std::string separator = temporary.ends_with('/') ? "" : "/";
  if (const int error = copyInto(temporary + separator + name, package.get())) {
    throw FileFailure(std::string(kCannotCopy) + " in its folder or in " + temporary, path,
                      OsError::fromErrno(error));
  }
}

PackageBackup::~PackageBackup() { discard(); }

int PackageBackup::copyInto(std::string pattern, int package) {
  FileDescriptor fd(mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.isOpen()) return errno;
  off_t copied = 0;
  int error = 0;
  if (ioctl(fd.get(), FICLONE, package) == 0) {
    struct stat status {};
    if (fstat(fd.get(), &status) == 0) {
      copied = status.st_size;
    } else {
      error = errno;
    }
  } else {
    error = copyBytes(package, fd.get(), copied);
  }
  if (error != 0) {
    unlink(pattern.c_str());
    return error;
  }
  copy = std::move(pattern);
  copyFd = std::move(fd);
  size = copied;
  state = CopyState::Held;
  return 0;
}

std::optional<OsError> PackageBackup::restore() {
  // Kept until the bytes are back, so that nothing thrown on the way can
  // take the copy with it.
  state = CopyState::Kept;
  std::optional<OsError> error = putBack();
  if (error) {
    // From now on the only sound copy: on disk before anyone is told of it.
    fsync(copyFd.get());
  } else {
    state = CopyState::Held;
  }
  return error;
}

void PackageBackup::discard() {
  if (state != CopyState::Held) return;
  copyFd.close();
  // A copy that cannot be removed is a stray file, not a failed signing.
  unlink(copy.c_str());
  state = CopyState::Removed;
}

std::optional<OsError> PackageBackup::putBack() const {
  // O_NONBLOCK: whatever has taken the package's place, opening it must not
  // wait, as it would for a FIFO without a writer.
  const FileDescriptor package(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!package.isOpen()) {
    const int openError = errno;
    // A run that failed before it changed a package the user may not write
    // leaves nothing to put back.
    const FileDescriptor reader(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (reader.isOpen() && holdsCopy(reader.get())) return std::nullopt;
    return OsError::fromErrno(openError);
  }
  struct stat status {};
  if (fstat(package.get(), &status) != 0) return OsError::fromErrno(errno);
  if (!S_ISREG(status.st_mode)) return OsError{"Not a regular file", std::nullopt};
  if (holdsCopy(package.get())) return std::nullopt;

  // Cut to the copied size first, so that a reflink's partial last block
  // lands at the end of the file, the only place it may go.
  if (ftruncate(package.get(), size) != 0) return OsError::fromErrno(errno);
  if (ioctl(package.get(), FICLONE, copyFd.get()) != 0) {
    off_t copied = 0;
    if (const int error = copyBytes(copyFd.get(), package.get(), copied)) {
      return OsError::fromErrno(error);
    }
  }
  if (fsync(package.get()) != 0) return OsError::fromErrno(errno);
  return std::nullopt;
}

bool PackageBackup::holdsCopy(int package) const {
  struct stat status {};
  if (fstat(package, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != size) {
    return false;
  }
  std::vector<char> theirs(kBufferSize);
  std::vector<char> ours(kBufferSize);
  for (off_t offset = 0; offset < size;) {
    const ssize_t n = readFully(package, theirs.data(), theirs.size(), offset);
    if (n <= 0 || readFully(copyFd.get(), ours.data(), static_cast<size_t>(n), offset) != n ||
        std::memcmp(theirs.data(), ours.data(), static_cast<size_t>(n)) != 0) {
      return false;
    }
    offset += n;
  }
  return true;
}

}  // namespace dravelin
