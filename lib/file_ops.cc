// SPDX-License-Identifier: Apache-2.0
#include "lib/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "lib/sha256.h"

namespace dravelin {

namespace {

constexpr size_t kChunk = size_t{1} << 18;
constexpr int kNameTries = 100;

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Six letters or digits, different on every call.
std::string randomSuffix() {
  constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t counter = 0;
  std::array<unsigned char, 6> bytes{};
  if (getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size())) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                    (++counter * 0x9e3779b97f4a7c15u);
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(seed);
      seed = seed * 6364136223846793005u + 1442695040888963407u;
    }
  }
  std::string suffix;
  for (const unsigned char byte : bytes) suffix += kLetters[byte % kLetters.size()];
  return suffix;
}

// An unnamed file can be given a name through /proc (linkat with
// AT_EMPTY_PATH needs a capability that the tool seldom has).
bool unnamedFilesCanBeLinked() {
  static const bool canLink = access("/proc/self/fd", X_OK) == 0;
  return canLink;
}

// Writes all of `bytes` at `offset`. Returns 0 or the error.
int writeAllAt(int fd, const char* bytes, size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, bytes, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

// Reads the bytes of `from` from offset 0, up to its end or to `limit`,
// writing them to `to` when it is open and feeding them to `hash` when given.
// Data is read where SEEK_DATA finds it; a hole is skipped, so it stays one.
int transfer(int from, int to, off_t& length, Sha256* hash, const Progress& between,
             std::optional<off_t> limit) {
  const off_t end = limit.value_or(std::numeric_limits<off_t>::max());
  struct stat status {};
  if (fstat(from, &status) != 0) return errno;
  // Files that tell the size 0 whatever they hold (under /proc) are read to
  // their end.
  bool holesKnown = status.st_size > 0;
  bool kernelCopies = true;
  std::vector<char> buffer(kChunk);
  off_t offset = 0;
  while (offset < end) {
    off_t dataEnd = end;
    if (holesKnown) {
      const off_t data = lseek(from, offset, SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // A hole up to the end of the file.
        if (fstat(from, &status) != 0) return errno;
        const off_t holeEnd = std::max(offset, std::min(status.st_size, end));
        if (hash != nullptr) hash->updateZeros(static_cast<size_t>(holeEnd - offset));
        offset = holeEnd;
        break;
      }
      if (data < 0) {
        holesKnown = false;  // no SEEK_DATA here: every byte is read
      } else {
        const off_t dataStart = std::min(data, end);
        if (hash != nullptr) hash->updateZeros(static_cast<size_t>(dataStart - offset));
        offset = dataStart;
        const off_t hole = lseek(from, offset, SEEK_HOLE);
        if (hole > offset) dataEnd = std::min(hole, end);
      }
    }
    bool atEnd = false;
    while (offset < dataEnd) {
      if (between) between();
      const size_t wanted = static_cast<size_t>(std::min<off_t>(dataEnd - offset, kChunk));
      // Bytes that nothing reads on the way are copied by the kernel, where
      // it can between these two files; what it cannot do is read below.
      if (to >= 0 && kernelCopies) {
        off_t in = offset;
        off_t out = offset;
        const ssize_t n = copy_file_range(from, &in, to, &out, wanted, 0);
        if (n > 0) {
          if (hash != nullptr) {
            const ssize_t r = pread(to, buffer.data(), static_cast<size_t>(n), offset);
            if (r != n) return r < 0 ? errno : EIO;
            hash->update({buffer.data(), static_cast<size_t>(n)});
          }
          offset += n;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        kernelCopies = false;
      }
      const ssize_t n = pread(from, buffer.data(), wanted, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) {
        atEnd = true;
        break;
      }
      if (hash != nullptr) hash->update({buffer.data(), static_cast<size_t>(n)});
      if (to >= 0) {
        if (const int error = writeAllAt(to, buffer.data(), static_cast<size_t>(n), offset)) {
          return error;
        }
      }
      offset += n;
    }
    if (atEnd || !holesKnown) break;
  }
  // Ends where the bytes end: a hole at the end stays one.
  if (to >= 0 && ftruncate(to, offset) != 0) return errno;
  length = offset;
  return 0;
}

bool clone(int from, int to, std::optional<off_t> limit) {
  if (!limit) return ioctl(to, FICLONE, from) == 0;
  file_clone_range range{};
  range.src_fd = from;
  range.src_length = static_cast<uint64_t>(*limit);
  return ioctl(to, FICLONERANGE, &range) == 0;
}

}  // namespace

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string randomHiddenName(const std::string& stem) {
  // Appended: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal added in
  // front of a temporary string.
  std::string name = ".";
  name += stem;
  name += ".dravelin-";
  name += randomSuffix();
  return name;
}

NewFile NewFile::create(int folder, const std::string& stem, int& error, Kind kind) {
  NewFile made;
  made.folder = folder;
  made.stem = stem;
  if (kind == Kind::UnnamedWherePossible && unnamedFilesCanBeLinked()) {
    made.file = FileDescriptor(openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (made.file.isOpen()) {
      error = 0;
      return made;
    }
    // The file system has no unnamed files: a hidden name will do. EPERM
    // comes from a folder that takes no file at all (immutable, removed),
    // which a named file tells more plainly.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EPERM) {
      error = errno;
      return made;
    }
  }
  for (int tries = 0; tries < kNameTries; ++tries) {
    const std::string name = randomHiddenName(stem);
    made.file = FileDescriptor(openat(
        folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (made.file.isOpen()) {
      made.temporary = name;
      error = 0;
      return made;
    }
    if (errno != EEXIST) break;
  }
  error = errno;
  return made;
}

NewFile::NewFile(NewFile&& other) noexcept
    : file(std::move(other.file)),
      folder(other.folder),
      stem(std::move(other.stem)),
      temporary(std::exchange(other.temporary, {})) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    removeTemporaryName();
    file = std::move(other.file);
    folder = other.folder;
    stem = std::move(other.stem);
    temporary = std::exchange(other.temporary, {});
  }
  return *this;
}

NewFile::~NewFile() { removeTemporaryName(); }

void NewFile::removeTemporaryName() {
  if (!temporary.empty()) (void)unlinkat(folder, temporary.c_str(), 0);
  temporary.clear();
}

int NewFile::publish(const std::string& name) {
  if (temporary.empty()) return linkOpenFile(file.get(), folder, name);
  if (renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link is as atomic.
    if (linkat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0) return errno;
    removeTemporaryName();
  }
  temporary.clear();
  return 0;
}

int NewFile::replace(const std::string& name) {
  if (temporary.empty()) return replaceName(file.get(), folder, stem, name);
  if (renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return errno;
  temporary.clear();
  return 0;
}

int replaceName(int fd, int folder, const std::string& stem, const std::string& name) {
  // A name of its own first: rename() replaces, linkat() cannot.
  std::string temporary;
  for (int tries = 0; tries < kNameTries && temporary.empty(); ++tries) {
    const std::string candidate = randomHiddenName(stem);
    const int error = linkOpenFile(fd, folder, candidate);
    if (error == 0) temporary = candidate;
    if (error != 0 && error != EEXIST) return error;
  }
  if (temporary.empty()) return EEXIST;
  if (renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    const int error = errno;
    (void)unlinkat(folder, temporary.c_str(), 0);
    return error;
  }
  return 0;
}

FileDescriptor reopenForWriting(int fd, int& error) {
  FileDescriptor reopened(
      open(descriptorPath(fd).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  error = reopened.isOpen() ? 0 : errno;
  return reopened;
}

int linkOpenFile(int fd, int folder, const std::string& name) {
  // The first needs CAP_DAC_READ_SEARCH; the second needs /proc.
  if (linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return errno;
  if (linkat(AT_FDCWD, descriptorPath(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  return errno;
}

int copyFileData(int from, int to, off_t& copied, Sha256* hash, const Progress& between,
                 std::optional<off_t> limit) {
  if (clone(from, to, limit)) {
    struct stat status {};
    if (fstat(to, &status) != 0) return errno;
    if (hash == nullptr) {
      copied = status.st_size;
      return 0;
    }
    // What the clone holds is what its hash must tell.
    return hashFileData(to, copied, *hash, between, limit);
  }
  // Where there is no reflink, whatever the reason, bytes are copied, and
  // any real error (a full disk, a file-size limit) is met there again.
  return transfer(from, to, copied, hash, between, limit);
}

int hashFileData(int fd, off_t& length, Sha256& hash, const Progress& between,
                 std::optional<off_t> limit) {
  return transfer(fd, -1, length, &hash, between, limit);
}

int syncFile(int fd) {
  if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

int syncFolder(int folder, int fileInIt) {
  const FileDescriptor opened(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.isOpen()) {
    if (fileInIt >= 0 && syncfs(fileInIt) == 0) return 0;
    return errno;
  }
  return syncFile(opened.get());
}

int syncFileAt(int folder, const std::string& name) {
  const FileDescriptor file(
      openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file.isOpen() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return syncFile(file.get());
}

std::vector<ExtendedAttribute> extendedAttributes(int fd) {
  std::vector<ExtendedAttribute> attributes;
  std::string names(1024, '\0');
  ssize_t length = 0;
  for (;;) {
    length = flistxattr(fd, names.data(), names.size());
    if (length >= 0) break;
    if (errno != ERANGE) return attributes;
    names.resize(names.size() * 4);
  }
  names.resize(static_cast<size_t>(length));
  for (size_t at = 0; at < names.size();) {
    const size_t end = names.find('\0', at);
    ExtendedAttribute attribute{names.substr(at, end - at), std::string(256, '\0')};
    at = end == std::string::npos ? names.size() : end + 1;
    for (;;) {
      const ssize_t n =
          fgetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size());
      if (n >= 0) {
        attribute.value.resize(static_cast<size_t>(n));
        attributes.push_back(std::move(attribute));
        break;
      }
      if (errno != ERANGE) break;
      attribute.value.resize(attribute.value.size() * 4);
    }
  }
  return attributes;
}

void setExtendedAttributes(int fd, const std::vector<ExtendedAttribute>& attributes) {
  const std::vector<ExtendedAttribute> present = extendedAttributes(fd);
  for (const ExtendedAttribute& attribute : attributes) {
    if (std::find(present.begin(), present.end(), attribute) != present.end()) continue;
    // Not the tool's to set (security.capability without CAP_SETFCAP, an
    // ACL on another's file): the file goes on without it.
    (void)fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0);
  }
}

}  // namespace dravelin
