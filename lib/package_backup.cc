// SPDX-License-Identifier: Apache-2.0
#include "lib/package_backup.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/shell_word.h"

namespace dravelin {

namespace {

constexpr const char* kCannotCopy = "Cannot keep a copy of the RPM file";
constexpr const char* kInProgress = "Another sign of this RPM file is in progress";
constexpr const char* kLeftBehind =
    "An earlier sign of this RPM file was interrupted and left a copy of its original bytes";
constexpr const char* kCopySuffix = ".dravelin-backup";
// copy_file_range asks for this much at a time; the kernel may move less.
constexpr size_t kCopyRequest = size_t{1} << 24;
constexpr size_t kBufferSize = size_t{1} << 16;
// Keeps every name the copy gets within the 255 bytes a file name may have.
constexpr size_t kMaxNamePart = 200;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
// Tries to lock a package that keeps being replaced meanwhile.
constexpr int kLockTries = 8;

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// FNV-1a: tells apart two long names that are cut to the same part.
std::string hashText(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex(16, '0');
  for (size_t i = 0; i < hex.size(); ++i) hex[hex.size() - 1 - i] = kHex[(hash >> (4 * i)) & 0xf];
  return hex;
}

// `name` whole when short enough; else its first bytes, when `keepStart`,
// or its last ones, with a hash of the whole.
std::string namePart(const std::string& name, bool keepStart = true) {
  if (name.size() <= kMaxNamePart) return name;
  const std::string hash = hashText(name);
  constexpr size_t kKept = kMaxNamePart - 17;
  if (keepStart) return name.substr(0, kKept) + "-" + hash;
  return hash + "-" + name.substr(name.size() - kKept);
}

// A hidden name: "." + `part` + `suffix`, appended: g++ 12 at -O3 warns
// falsely (-Wrestrict) on a literal added in front of a temporary string.
std::string hiddenName(const std::string& part, const char* suffix) {
  std::string name = ".";
  name += part;
  name += suffix;
  return name;
}

// Where a new file or link gets its random name before it takes its place.
constexpr const char* kTemporarySuffix = ".dravelin-";

// The absolute path `text` as one file name.
std::string encodedPath(const std::string& text) {
  std::string encoded;
  for (const char c : text) {
    if (c == '%') {
      encoded += "%25";
    } else if (c == '/') {
      encoded += "%2F";
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::string temporaryFolder() {
  const char* folder = getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

// A new file in `folder` named `prefix` and six random characters, which it
// stores in `name`. Returns it, or a closed descriptor with `error` set.
FileDescriptor createUnique(int folder, const std::string& prefix, std::string& name, int& error) {
  for (int tries = 0; tries < 100; ++tries) {
    name = prefix + randomSuffix();
    FileDescriptor fd(openat(folder, name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (fd.isOpen() || errno != EEXIST) {
      error = errno;
      return fd;
    }
  }
  error = EEXIST;
  return {};
}

// Gives the open file `fd` one more name in `folder`: `prefix` and six
// random characters, stored in `name`. Returns 0 or the error.
int linkUnique(int fd, int folder, const std::string& prefix, std::string& name) {
  for (int tries = 0; tries < 100; ++tries) {
    name = prefix + randomSuffix();
    // The first needs CAP_DAC_READ_SEARCH; the second needs /proc.
    if (linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EEXIST && linkat(AT_FDCWD, descriptorPath(fd).c_str(), folder, name.c_str(),
                                  AT_SYMLINK_FOLLOW) == 0) {
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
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
    // The end, or so it seems: files under /proc and /sys tell nothing to
    // copy_file_range, so reads below make sure.
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  // Not offered between these two files (another file system, an older
  // kernel): reads and writes go on from where it stopped, and meet any real
  // error, such as a full disk or a file-size limit, again.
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

// A reflink where the file system offers one, else a copy. Returns 0 or the
// error, and the size copied in `copied`.
int cloneOrCopy(int from, int to, off_t& copied) {
  if (ioctl(to, FICLONE, from) == 0) {
    struct stat status {};
    if (fstat(to, &status) != 0) return errno;
    copied = status.st_size;
    return 0;
  }
  return copyBytes(from, to, copied);
}

// Gives `temporary` the name `name` in `folder` unless that name is taken.
// Returns 0 or the error, EEXIST when the name is taken.
int publish(int folder, const std::string& temporary, const std::string& name) {
  if (renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link is as atomic.
  if (linkat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0) return errno;
  (void)unlinkat(folder, temporary.c_str(), 0);
  return 0;
}

}  // namespace

PackageBackup::PackageBackup(const std::string& path) : path(path) {
  if (const int error = findPlace()) {
    throw FileFailure(kCannotCopy, path, OsError::fromErrno(error));
  }
  // The copy goes beside the package, or else to the temporary folder.
  Location locations[2];
  locations[0] = {placeFolder.get(), 0, shownPlaceFolder,
                  hiddenName(namePart(placeName), kCopySuffix)};
  const std::string temporary = temporaryFolder();
  const FileDescriptor temporaryFd(open(temporary.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int temporaryError = temporaryFd.isOpen() ? 0 : errno;
  std::array<char, PATH_MAX + 1> folderPath{};
  const ssize_t length =
      readlink(descriptorPath(placeFolder.get()).c_str(), folderPath.data(), PATH_MAX);
  const std::string absoluteFolder =
      length > 0 ? std::string(folderPath.data(), static_cast<size_t>(length)) + "/"
                 : shownPlaceFolder;
  locations[1] = {
      temporaryFd.get(), temporaryError, temporary.ends_with('/') ? temporary : temporary + "/",
      hiddenName(namePart(encodedPath(absoluteFolder + placeName), false), kCopySuffix)};
  for (int tries = 0; tries < kLockTries; ++tries) {
    if (lockAndCopy(locations)) return;
  }
  throw FileFailure(kInProgress, path);
}

PackageBackup::~PackageBackup() { discard(); }

int PackageBackup::findPlace() {
  std::string folder = folderOf(path);
  std::string name = nameOf(path);
  std::string shown = folder;
  // The folder that a relative link's text starts from; closed for the
  // current directory.
  FileDescriptor base;
  for (int links = 0;; ++links) {
    FileDescriptor current(openat(base.isOpen() ? base.get() : AT_FDCWD,
                                  folder.empty() ? "." : folder.c_str(),
                                  O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.isOpen()) return errno;
    struct stat status {};
    if (fstatat(current.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    struct statfs fileSystem {};
    const bool descriptorLink = S_ISLNK(status.st_mode) &&
                                fstatfs(current.get(), &fileSystem) == 0 &&
                                fileSystem.f_type == PROC_SUPER_MAGIC;
    if (!S_ISLNK(status.st_mode) || descriptorLink) {
      placeFolder = std::move(current);
      shownPlaceFolder = shown;
      placeName = name;
      followAtPlace = descriptorLink;
      return 0;
    }
    if (links == kMaxLinks) return ELOOP;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(current.get(), name.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    if (static_cast<size_t>(length) == target.size()) return ENAMETOOLONG;
    target.resize(static_cast<size_t>(length));
    if (target.starts_with('/')) {
      base.close();
      shown = folderOf(target);
    } else {
      base = std::move(current);
      shown += folderOf(target);
    }
    folder = folderOf(target);
    name = nameOf(target);
  }
}

bool PackageBackup::lockAndCopy(const Location (&locations)[2]) {
  // O_NONBLOCK: whatever has taken the package's place, opening it must not
  // wait, as it would for a FIFO without a writer.
  const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followAtPlace ? 0 : O_NOFOLLOW);
  package = FileDescriptor(openat(placeFolder.get(), placeName.c_str(), O_RDWR | flags));
  // A package the user may not write can still be copied, and a run that
  // fails before changing it leaves nothing to put back.
  if (!package.isOpen()) {
    package = FileDescriptor(openat(placeFolder.get(), placeName.c_str(), O_RDONLY | flags));
  }
  if (!package.isOpen() || fstat(package.get(), &original) != 0) {
    throw FileFailure(kCannotCopy, path, OsError::fromErrno(errno));
  }
  if (!S_ISREG(original.st_mode)) {
    throw FileFailure(kCannotCopy, path, OsError{"Not a regular file", std::nullopt});
  }
  // A file system without locks leaves the copy's name as the only guard.
  if (flock(package.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    throw FileFailure(kInProgress, path);
  }
  for (const Location& location : locations) refuseIfCopyExists(location);

  int error = 0;
  for (const Location& location : locations) {
    if (location.folder < 0) {
      error = location.error;
      continue;
    }
    const Publishing result = publishCopy(location, &location == &locations[0], error);
    if (result == Publishing::Taken) return false;
    if (result == Publishing::Done) break;
  }
  if (state != CopyState::Held) {
    // Appended, not kCannotCopy + ...: g++ 12 at -O3 warns falsely
    // (-Wrestrict) on a literal added in front of a temporary string.
    std::string message = kCannotCopy;
    message += " in its folder or in ";
    message += temporaryFolder();
    throw FileFailure(message, path, OsError::fromErrno(error));
  }
  // Replaced between opening and locking: the copy is of a file that is no
  // longer the package.
  struct stat now {};
  if (fstatat(placeFolder.get(), placeName.c_str(), &now,
              followAtPlace ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(now, original)) {
    discard();
    return false;
  }
  return true;
}

void PackageBackup::refuseIfCopyExists(const Location& location) const {
  if (location.folder < 0) return;
  const std::string shown = location.shownFolder + location.name;
  const FileDescriptor existing(openat(location.folder, location.name.c_str(),
                                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  bool leftBehind = true;
  if (!existing.isOpen()) {
    // Something that cannot be opened there (a link, another user's copy)
    // is not for this run to judge either.
    leftBehind = errno != ENOENT;
  } else if (flock(existing.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    throw FileFailure(kInProgress, path);
  } else {
    // Not locked: its run has ended, unless it has just removed it.
    struct stat opened {};
    struct stat named {};
    leftBehind =
        fstat(existing.get(), &opened) == 0 &&
        fstatat(location.folder, location.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, named);
  }
  if (!leftBehind) return;
  const std::string copyWord = shellWord(shown);
  throw NotedFailure(FileFailure(kLeftBehind, path),
                     "The copy is " + copyWord + ". Put it back with: cp -- " + copyWord + " " +
                         shellWord(path) + " && rm -- " + copyWord +
                         "; or, if the package is sound, drop it with: rm -- " + copyWord);
}

PackageBackup::Publishing PackageBackup::publishCopy(const Location& location, bool besidePackage,
                                                     int& error) {
  std::string temporary;
  FileDescriptor fd = createUnique(
      location.folder, hiddenName(namePart(placeName), kTemporarySuffix), temporary, error);
  if (!fd.isOpen()) return Publishing::Failed;
  off_t copied = 0;
  error = cloneOrCopy(package.get(), fd.get(), copied);
  if (error == 0) {
    // Locked before it has its name, so that it is never seen unlocked
    // while this run lives.
    (void)flock(fd.get(), LOCK_EX | LOCK_NB);
    // Renamed over the package later, or by hand, it keeps the package's time.
    const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
    (void)futimens(fd.get(), times);
    error = publish(location.folder, temporary, location.name);
  }
  if (error != 0) {
    (void)unlinkat(location.folder, temporary.c_str(), 0);
    return error == EEXIST ? Publishing::Taken : Publishing::Failed;
  }
  copy = location.shownFolder + location.name;
  copyFolder = FileDescriptor(fcntl(location.folder, F_DUPFD_CLOEXEC, 0));
  copyName = location.name;
  copyBesidePackage = besidePackage;
  copyNamed = true;
  copyFd = std::move(fd);
  size = copied;
  state = CopyState::Held;
  return Publishing::Done;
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
  // A copy that cannot be removed is a stray file, not a failed signing.
  if (copyNamed) (void)unlinkat(copyFolder.get(), copyName.c_str(), 0);
  // The locks go only now, with the copy's name gone.
  copyFd.close();
  copyFolder.close();
  package.close();
  state = CopyState::Removed;
}

std::optional<OsError> PackageBackup::putBack() {
  struct stat now {};
  if (fstatat(placeFolder.get(), placeName.c_str(), &now,
              followAtPlace ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(now, original)) {
    if (!holdsCopy(package.get())) {
      if (std::optional<OsError> error = writeBytesBack()) return error;
    }
    setMetadata(package.get());
    return std::nullopt;
  }
  // Something else is at the path now, or nothing: it is replaced, never
  // written through.
  struct stat status {};
  if (fstat(package.get(), &status) == 0 && status.st_nlink > 0) return replaceWithOriginal();
  return replaceWithNewFile();
}

std::optional<OsError> PackageBackup::writeBytesBack() {
  // Opened for reading only when it could not be written at the start.
  FileDescriptor reopened;
  int fd = package.get();
  if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
    reopened = FileDescriptor(
        open(descriptorPath(fd).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!reopened.isOpen()) return OsError::fromErrno(errno);
    fd = reopened.get();
  }
  // Cut to the copied size first, so that a reflink's partial last block
  // lands at the end of the file, the only place it may go.
  if (ftruncate(fd, size) != 0) return OsError::fromErrno(errno);
  if (ioctl(fd, FICLONE, copyFd.get()) != 0) {
    off_t copied = 0;
    if (const int error = copyBytes(copyFd.get(), fd, copied)) return OsError::fromErrno(error);
  }
  if (fsync(fd) != 0) return OsError::fromErrno(errno);
  return std::nullopt;
}

std::optional<OsError> PackageBackup::replaceWithOriginal() {
  // A hard link still keeps the original file: it holds the bytes again and
  // takes the path back.
  if (!holdsCopy(package.get())) {
    if (std::optional<OsError> error = writeBytesBack()) return error;
  }
  setMetadata(package.get());
  std::string linked;
  if (const int error = linkUnique(package.get(), placeFolder.get(),
                                   hiddenName(namePart(placeName), kTemporarySuffix), linked)) {
    return OsError::fromErrno(error);
  }
  if (renameat(placeFolder.get(), linked.c_str(), placeFolder.get(), placeName.c_str()) != 0) {
    const int error = errno;
    (void)unlinkat(placeFolder.get(), linked.c_str(), 0);
    return OsError::fromErrno(error);
  }
  return std::nullopt;
}

std::optional<OsError> PackageBackup::replaceWithNewFile() {
  if (copyBesidePackage) {
    // The copy itself becomes the package; its lock stays with this run.
    setMetadata(copyFd.get());
    (void)fsync(copyFd.get());
    if (renameat(copyFolder.get(), copyName.c_str(), placeFolder.get(), placeName.c_str()) == 0) {
      copyNamed = false;
      return std::nullopt;
    }
    const int error = errno;
    // Kept, it stays private.
    (void)fchmod(copyFd.get(), 0600);
    if (error != EXDEV) return OsError::fromErrno(error);
  }
  std::string name;
  int error = 0;
  const FileDescriptor fresh = createUnique(
      placeFolder.get(), hiddenName(namePart(placeName), kTemporarySuffix), name, error);
  if (!fresh.isOpen()) return OsError::fromErrno(error);
  off_t copied = 0;
  error = cloneOrCopy(copyFd.get(), fresh.get(), copied);
  if (error == 0) {
    setMetadata(fresh.get());
    if (fsync(fresh.get()) != 0) error = errno;
  }
  if (error == 0 &&
      renameat(placeFolder.get(), name.c_str(), placeFolder.get(), placeName.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    (void)unlinkat(placeFolder.get(), name.c_str(), 0);
    return OsError::fromErrno(error);
  }
  return std::nullopt;
}

void PackageBackup::setMetadata(int fd) const {
  struct stat now {};
  if (fstat(fd, &now) != 0) return;
  // Each only where the tool may set it; the bytes matter most.
  if (now.st_uid != original.st_uid || now.st_gid != original.st_gid) {
    if (fchown(fd, original.st_uid, original.st_gid) != 0) {
      // Not the owner's to give: the file stays with whoever wrote it.
    }
  }
  // After the owner, which may clear the set-user-ID bit.
  if ((now.st_mode & 07777) != (original.st_mode & 07777) || now.st_uid != original.st_uid) {
    (void)fchmod(fd, original.st_mode & 07777);
  }
  if (now.st_mtim.tv_sec != original.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != original.st_mtim.tv_nsec) {
    const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
    (void)futimens(fd, times);
  }
}

bool PackageBackup::holdsCopy(int fd) const {
  struct stat status {};
  // Files under /proc tell a size of 0 whatever they hold: only their bytes
  // tell.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_size != size && status.st_size != 0)) {
    return false;
  }
  std::vector<char> theirs(kBufferSize);
  std::vector<char> ours(kBufferSize);
  for (off_t offset = 0;;) {
    const ssize_t n = readFully(fd, theirs.data(), theirs.size(), offset);
    if (n < 0 || offset + n > size) return false;
    if (n == 0) return offset == size;
    if (readFully(copyFd.get(), ours.data(), static_cast<size_t>(n), offset) != n ||
        std::memcmp(theirs.data(), ours.data(), static_cast<size_t>(n)) != 0) {
      return false;
    }
    offset += n;
  }
}

}  // namespace dravelin
