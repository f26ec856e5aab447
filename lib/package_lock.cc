// SPDX-License-Identifier: Apache-2.0
#include "lib/package_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/file_descriptor.h"

namespace dravelin {

namespace {

bool mayBeTheTools(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & 07777) == 0600 && status.st_nlink == 1;
}

}  // namespace

bool lockForThisRun(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

FoundCopy examineCopyName(int folder, const std::string& name, const Progress& between) {
  struct stat named {};
  if (fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // Judged before it is opened or its lock tried: another account's FIFO,
  // link, folder or locked file must neither block nor be trusted.
  if (!mayBeTheTools(named)) return {FoundCopy::Kind::NotTheTools, {}, ""};
  const FileDescriptor copy(
      openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat opened {};
  if (!copy.isOpen() || fstat(copy.get(), &opened) != 0 || !sameFile(opened, named) ||
      !mayBeTheTools(opened)) {
    return {FoundCopy::Kind::NotTheTools, {}, ""};
  }
  if (!lockForThisRun(copy.get())) return {FoundCopy::Kind::InProgress, {}, ""};
  // Not locked: its run has ended, unless it has just removed it.
  if (fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, named)) {
    return {};
  }
  FoundRecord found = readCopyRecord(copy.get());
  if (!found.record) return {FoundCopy::Kind::NotWhole, {}, found.problem};
  if (std::optional<std::string> problem = mismatchWith(copy.get(), *found.record, between)) {
    return {FoundCopy::Kind::NotWhole, *found.record, *problem};
  }
  return {FoundCopy::Kind::Whole, *found.record, ""};
}

}  // namespace dravelin
