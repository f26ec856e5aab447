// SPDX-License-Identifier: Apache-2.0
#include "lib/package_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace dravelin {

namespace {

constexpr int kNameTries = 100;

// Gives the file back what the package had, each part only where it differs
// and the tool may set it; the bytes matter most. Whether anything changed.
bool setMetadata(int fd, const OriginalPackage& package) {
  const struct stat& original = package.status;
  struct stat now {};
  if (fstat(fd, &now) != 0) return false;
  bool changed = false;
  if (now.st_uid != original.st_uid || now.st_gid != original.st_gid) {
    // Not the owner's to give: the file stays with whoever wrote it.
    changed |= fchown(fd, original.st_uid, original.st_gid) == 0;
  }
  if (package.attributes != extendedAttributes(fd)) {
    setExtendedAttributes(fd, package.attributes);
    changed = true;
  }
  // After the owner, which may clear the set-user-ID bit, and after an ACL,
  // which sets the group's bits.
  if (fstat(fd, &now) == 0 && (now.st_mode & 07777) != (original.st_mode & 07777)) {
    changed |= fchmod(fd, original.st_mode & 07777) == 0;
  }
  if (now.st_mtim.tv_sec != original.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != original.st_mtim.tv_nsec) {
    const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
    changed |= futimens(fd, times) == 0;
  }
  return changed;
}

// Writes the copied bytes into the package's own file.
std::optional<OsError> writeBytesBack(const OriginalPackage& package, const Progress& between) {
  // Opened for reading only when it could not be written at the start.
  FileDescriptor reopened;
  int fd = package.file;
  if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
    int error = 0;
    reopened = reopenForWriting(fd, error);
    if (error != 0) return OsError::fromErrno(error);
    fd = reopened.get();
  }
  // Emptied first, so that a hole of the copy is a hole here too.
  if (ftruncate(fd, 0) != 0) return OsError::fromErrno(errno);
  off_t copied = 0;
  if (const int error =
          copyFileData(package.copy, fd, copied, nullptr, between, package.record.size)) {
    return OsError::fromErrno(error);
  }
  return std::nullopt;
}

// The package's own file holds the bytes again, with its metadata, on disk.
std::optional<OsError> restoreOwnFile(const OriginalPackage& package, const Progress& between) {
  bool changed = false;
  if (!holdsCopiedBytes(package.file, package.record, between)) {
    if (std::optional<OsError> error = writeBytesBack(package, between)) return error;
    changed = true;
  }
  changed |= setMetadata(package.file, package);
  if (changed) {
    if (const int error = syncFile(package.file)) return OsError::fromErrno(error);
  }
  return std::nullopt;
}

std::optional<OsError> replaceWithOriginal(const OriginalPackage& package,
                                           const Progress& between) {
  if (std::optional<OsError> error = restoreOwnFile(package, between)) return error;
  if (const int error =
          replaceName(package.file, package.folder, namePart(package.name), package.name)) {
    return OsError::fromErrno(error);
  }
  if (const int error = syncFolder(package.folder, package.file)) return OsError::fromErrno(error);
  return std::nullopt;
}

std::optional<OsError> replaceWithNewFile(const OriginalPackage& package, const Progress& between) {
  int error = 0;
  NewFile fresh = NewFile::create(package.folder, namePart(package.name), error);
  off_t copied = 0;
  if (error == 0) {
    error = copyFileData(package.copy, fresh.fd(), copied, nullptr, between, package.record.size);
  }
  if (error == 0) {
    setMetadata(fresh.fd(), package);
    error = syncFile(fresh.fd());
  }
  if (error == 0) error = fresh.replace(package.name);
  if (error == 0) error = syncFolder(package.folder, fresh.fd());
  if (error != 0) return OsError::fromErrno(error);
  return std::nullopt;
}

std::string linkTextAt(int folder, const std::string& name) {
  std::string text(4096, '\0');
  const ssize_t length = readlinkat(folder, name.c_str(), text.data(), text.size());
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

}  // namespace

std::optional<OsError> putBack(const OriginalPackage& package, const Progress& between) {
  struct stat now {};
  if (fstatat(package.folder, package.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(now, package.status)) {
    return restoreOwnFile(package, between);
  }
  // Something else is at the path now, or nothing: it is replaced, never
  // written through.
  struct stat status {};
  if (fstat(package.file, &status) == 0 && status.st_nlink > 0) {
    return replaceWithOriginal(package, between);
  }
  return replaceWithNewFile(package, between);
}

bool holdsCopiedBytes(int fd, const CopyRecord& record, const Progress& between) {
  struct stat status {};
  // Files under /proc tell a size of 0 whatever they hold: only their bytes
  // tell. One byte past the copied ones tells a longer file.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_size != record.size && status.st_size != 0)) {
    return false;
  }
  return CopyRecord::of(fd, between, record.size + 1) == record;
}

std::optional<OsError> putLinkBack(const UserLink& link) {
  struct stat status {};
  if (fstatat(link.folder.get(), link.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode) && linkTextAt(link.folder.get(), link.name) == link.text) {
    return std::nullopt;
  }
  std::string temporary;
  for (int tries = 0; tries < kNameTries && temporary.empty(); ++tries) {
    const std::string candidate = randomHiddenName(namePart(link.name));
    if (symlinkat(link.text.c_str(), link.folder.get(), candidate.c_str()) == 0) {
      temporary = candidate;
    } else if (errno != EEXIST) {
      return OsError::fromErrno(errno);
    }
  }
  if (temporary.empty()) return OsError::fromErrno(EEXIST);
  if (renameat(link.folder.get(), temporary.c_str(), link.folder.get(), link.name.c_str()) != 0) {
    const int error = errno;
    (void)unlinkat(link.folder.get(), temporary.c_str(), 0);
    return OsError::fromErrno(error);
  }
  if (const int error = syncFolder(link.folder.get())) return OsError::fromErrno(error);
  return std::nullopt;
}

void moveSignedFileThroughLink(const UserLink& link, int folder, const std::string& name) {
  struct stat status {};
  if (fstatat(link.folder.get(), link.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return;
  }
  if (renameat(link.folder.get(), link.name.c_str(), folder, name.c_str()) != 0) {
    if (errno != EXDEV) return;
    // Across file systems: a new file with the signed bytes takes the place.
    const FileDescriptor signedFile(openat(link.folder.get(), link.name.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int error = signedFile.isOpen() ? 0 : errno;
    NewFile fresh;
    if (error == 0) fresh = NewFile::create(folder, namePart(name), error);
    off_t copied = 0;
    if (error == 0) error = copyFileData(signedFile.get(), fresh.fd(), copied);
    if (error == 0 && fchmod(fresh.fd(), status.st_mode & 07777) != 0) error = errno;
    if (error == 0) error = syncFile(fresh.fd());
    if (error == 0) error = fresh.replace(name);
    if (error != 0) return;
  }
  (void)syncFolder(folder);
  (void)putLinkBack(link);
}

}  // namespace dravelin
