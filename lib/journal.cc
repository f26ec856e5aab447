// SPDX-License-Identifier: Apache-2.0
#include "lib/journal.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>

#include "lib/sha256.h"

namespace dravelin {

namespace {

// What the copy must hold: "1 <size> <sha256> <inode of the package>", and
// " done" once its sign has succeeded.
constexpr const char* kRecordAttribute = "user.dravelin.backup";
// On the package's file: the absolute path of its copy.
constexpr const char* kMarkAttribute = "user.dravelin.copy";
constexpr std::string_view kDone = " done";
// As many links as the kernel follows in one path.
constexpr int kMaxHops = 40;
constexpr size_t kChunk = size_t{1} << 18;
// Keeps the names beside the package within the 255 bytes of a file name.
constexpr size_t kMaxNamePart = 200;
constexpr size_t kNameHashDigits = 16;
constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

OsError errorOf(int error) { return OsError::fromErrno(error); }

[[noreturn]] void refuse(Refusal::Kind kind, std::optional<OsError> error = std::nullopt) {
  Refusal refusal;
  refusal.kind = kind;
  refusal.error = std::move(error);
  throw refusal;
}

std::string namePart(const std::string& name) {
  if (name.size() <= kMaxNamePart) return name;
  Sha256 hash;
  hash.update(name);
  std::string part = name.substr(0, kMaxNamePart - kNameHashDigits - 1);
  part += '-';
  part += hash.finish().substr(0, kNameHashDigits);
  return part;
}

// Follows the link at `path`, hop by hop, to the file it names: the folder
// as the joined texts spell it ("" or ending in "/"), open, and the name.
void resolve(const std::string& path, std::string& folderText, std::string& name,
             FileDescriptor& folder) {
  std::string at = path;
  for (int hops = 0;; ++hops) {
    const size_t slash = at.rfind('/');
    folderText = slash == std::string::npos ? "" : at.substr(0, slash + 1);
    name = slash == std::string::npos ? at : at.substr(slash + 1);
    folder = FileDescriptor(
        open(folderText.empty() ? "." : folderText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!folder.isOpen() ||
        fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      refuse(Refusal::Kind::CannotCopy, errorOf(errno));
    }
    if (!S_ISLNK(status.st_mode)) return;
    // A link under /proc names an open file, not a place.
    struct statfs fileSystem {};
    if (fstatfs(folder.get(), &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC) {
      refuse(Refusal::Kind::NotStable);
    }
    if (hops == kMaxHops) refuse(Refusal::Kind::CannotCopy, errorOf(ELOOP));
    std::string text(PATH_MAX, '\0');
    const ssize_t length = readlinkat(folder.get(), name.c_str(), text.data(), text.size());
    if (length < 0) refuse(Refusal::Kind::CannotCopy, errorOf(errno));
    if (static_cast<size_t>(length) == text.size()) {
      refuse(Refusal::Kind::CannotCopy, errorOf(ENAMETOOLONG));
    }
    text.resize(static_cast<size_t>(length));
    at = text.starts_with('/') ? text : folderText + text;
  }
}

// Write locks are a sign's; a reader's lock (F_RDLCK) is not one.
bool lockedByASign(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
}

// Write-locks `fd` for the life of its open file; false when another sign
// holds it. A reader's lock, or a file system without locks, leaves the
// file unlocked, the copy's name and lock the guard.
bool lockForThisSign(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  return (errno != EAGAIN && errno != EACCES) || !lockedByASign(fd);
}

// fsync; a file system with nothing to sync (EINVAL, EROFS) counts as done.
int syncFile(int fd) {
  if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

// The names in `folder` on disk. Where it cannot be opened for that (no
// read permission), the whole file system of `fileInIt` is synced.
int syncFolder(int folder, int fileInIt) {
  const FileDescriptor opened(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.isOpen()) return syncfs(fileInIt) == 0 ? 0 : errno;
  return syncFile(opened.get());
}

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

// Copies the bytes of `from` over `to` from offset 0: all, or the first
// `limit`. The kernel copies where it can between the two files; reads and
// writes do the rest. 0 or the error.
int copyBytes(int from, int to, std::optional<off_t> limit, const Progress& between) {
  std::vector<char> buffer;
  bool kernelCopies = true;
  off_t at = 0;
  for (;;) {
    if (between) between();
    size_t wanted = kChunk;
    if (limit) {
      if (at >= *limit) break;
      wanted = std::min(wanted, static_cast<size_t>(*limit - at));
    }
    if (kernelCopies) {
      off_t in = at;
      off_t out = at;
      const ssize_t n = copy_file_range(from, &in, to, &out, wanted, 0);
      if (n > 0) {
        at += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF && errno != EPERM) {
        return errno;
      }
      // No copy by the kernel here, or the end, which a read tells.
      kernelCopies = false;
    }
    buffer.resize(kChunk);
    const ssize_t n = pread(from, buffer.data(), wanted, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (const int error = writeAllAt(to, buffer.data(), static_cast<size_t>(n), at)) return error;
    at += n;
  }
  return 0;
}

// Feeds the bytes of `fd` from its start to `hash`: all, or at most
// `limit`. 0 or the error; their count in `length`.
int hashBytes(int fd, off_t limit, Sha256& hash, off_t& length, const Progress& between) {
  std::vector<char> buffer(kChunk);
  length = 0;
  while (length < limit) {
    if (between) between();
    const size_t wanted = std::min(kChunk, static_cast<size_t>(limit - length));
    const ssize_t n = pread(fd, buffer.data(), wanted, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    hash.update({buffer.data(), static_cast<size_t>(n)});
    length += n;
  }
  return 0;
}

struct Record {
  off_t size = 0;
  std::string sha256;
  uint64_t inode = 0;
  bool done = false;

  std::string text() const {
    std::string text = "1 " + std::to_string(size) + " " + sha256 + " " + std::to_string(inode);
    if (done) text += kDone;
    return text;
  }
};

std::optional<Record> parseRecord(std::string_view text) {
  Record record;
  record.done = text.ends_with(kDone);
  if (record.done) text.remove_suffix(kDone.size());
  if (!text.starts_with("1 ")) return std::nullopt;
  text.remove_prefix(2);
  const char* end = text.data() + text.size();
  auto [afterSize, sizeError] = std::from_chars(text.data(), end, record.size);
  if (sizeError != std::errc() || record.size < 0 || afterSize == end || *afterSize != ' ') {
    return std::nullopt;
  }
  constexpr size_t kHexDigits = 64;
  const std::string_view rest(afterSize + 1, static_cast<size_t>(end - afterSize - 1));
  if (rest.size() < kHexDigits + 2 || rest[kHexDigits] != ' ') return std::nullopt;
  const std::string_view hash = rest.substr(0, kHexDigits);
  if (!std::all_of(hash.begin(), hash.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  record.sha256 = hash;
  const std::string_view inode = rest.substr(kHexDigits + 1);
  auto [afterInode, inodeError] =
      std::from_chars(inode.data(), inode.data() + inode.size(), record.inode);
  if (inodeError != std::errc() || afterInode != inode.data() + inode.size()) return std::nullopt;
  return record;
}

// The record that `fd` carries; a check that says why none can be trusted.
CopyCheck readRecord(int fd, Record& record) {
  std::string text(256, '\0');
  const ssize_t n = fgetxattr(fd, kRecordAttribute, text.data(), text.size());
  CopyCheck check;
  if (n < 0) {
    check.kind = errno == ENODATA   ? CopyCheck::Kind::NoRecord
                 : errno == ENOTSUP ? CopyCheck::Kind::NoRecordKept
                 : errno == ERANGE  ? CopyCheck::Kind::RecordForeign
                                    : CopyCheck::Kind::RecordUnreadable;
    if (check.kind == CopyCheck::Kind::RecordUnreadable) check.error = errorOf(errno);
    return check;
  }
  text.resize(static_cast<size_t>(n));
  const std::optional<Record> parsed = parseRecord(text);
  if (!parsed) check.kind = CopyCheck::Kind::RecordForeign;
  if (parsed) record = *parsed;
  return check;
}

// Whether `fd` holds exactly the bytes that `record` tells.
CopyCheck checkAgainst(int fd, const Record& record, const Progress& between) {
  CopyCheck check;
  check.recorded = record.size;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    check.kind = CopyCheck::Kind::Unreadable;
    check.error = errorOf(errno);
    return check;
  }
  check.size = status.st_size;
  if (status.st_size != record.size) {
    check.kind = CopyCheck::Kind::OtherSize;
    return check;
  }
  Sha256 hash;
  off_t length = 0;
  // One byte past the recorded ones tells a file that grew meanwhile.
  if (const int error = hashBytes(fd, record.size + 1, hash, length, between)) {
    check.kind = CopyCheck::Kind::Unreadable;
    check.error = errorOf(error);
  } else if (length != record.size || hash.finish() != record.sha256) {
    check.kind = CopyCheck::Kind::OtherHash;
  }
  return check;
}

// What has a name beside the package.
struct Found {
  enum class Kind { Nothing, Taken, Locked, Ours };
  Kind kind = Kind::Nothing;
  struct stat status {};
  FileDescriptor fd;
};

bool mayBeOurs(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & 07777) == 0600 && status.st_nlink == 1;
}

// Judged before it is opened: another account's FIFO, link or folder must
// neither block nor be trusted.
Found judge(int folder, const std::string& name) {
  Found found;
  if (fstatat(folder, name.c_str(), &found.status, AT_SYMLINK_NOFOLLOW) != 0) return found;
  found.kind = Found::Kind::Taken;
  if (!mayBeOurs(found.status)) return found;
  found.fd = FileDescriptor(openat(folder, name.c_str(), O_RDONLY | kFlags));
  struct stat opened {};
  if (!found.fd.isOpen() || fstat(found.fd.get(), &opened) != 0 ||
      !sameFile(opened, found.status) || !mayBeOurs(opened)) {
    return found;
  }
  found.kind = lockedByASign(found.fd.get()) ? Found::Kind::Locked : Found::Kind::Ours;
  return found;
}

enum class Over { Nothing, Anything };

// The one way a file gets its name only once it is whole: made under
// `hidden`, 0600 and locked whatever the umask, given its bytes and
// attributes by `fill`, synced, renamed to `name` (over nothing, or over
// whatever has it), and the folder synced. The file, or closed with `error`
// set; the hidden name is gone either way, unless a kill comes first.
FileDescriptor makeWhole(int folder, const std::string& hidden, const std::string& name, Over over,
                         const std::function<int(int)>& fill, int& error) {
  FileDescriptor file(openat(folder, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600));
  if (!file.isOpen()) {
    error = errno;
    return file;
  }
  error = fchmod(file.get(), 0600) == 0 ? 0 : errno;
  (void)lockForThisSign(file.get());
  try {
    if (error == 0) error = fill(file.get());
  } catch (...) {
    (void)unlinkat(folder, hidden.c_str(), 0);
    throw;
  }
  if (error == 0) error = syncFile(file.get());
  if (error == 0) {
    const bool renamed =
        over == Over::Anything
            ? renameat(folder, hidden.c_str(), folder, name.c_str()) == 0
            : renameat2(folder, hidden.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0;
    error = renamed ? 0 : errno;
  }
  if (error != 0) {
    (void)unlinkat(folder, hidden.c_str(), 0);
    file.close();
    return file;
  }
  error = syncFolder(folder, file.get());
  return file;
}

// Every extended attribute of `fd` that the tool may read, but the mark.
std::vector<std::pair<std::string, std::string>> attributesOf(int fd) {
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string names(1024, '\0');
  ssize_t length = 0;
  while ((length = flistxattr(fd, names.data(), names.size())) < 0) {
    if (errno != ERANGE) return attributes;
    names.resize(names.size() * 4);
  }
  names.resize(static_cast<size_t>(length));
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::min(names.find('\0', at), names.size());
    std::string name = names.substr(at, end - at);
    at = end + 1;
    std::string value(256, '\0');
    ssize_t n = 0;
    while ((n = fgetxattr(fd, name.c_str(), value.data(), value.size())) < 0 && errno == ERANGE) {
      value.resize(value.size() * 4);
    }
    if (n < 0 || name == kMarkAttribute) continue;
    value.resize(static_cast<size_t>(n));
    attributes.emplace_back(std::move(name), std::move(value));
  }
  return attributes;
}

// Gives `fd` back what the package had, each part where it differs and the
// tool may set it; the bytes matter most.
void setMetadata(int fd, const struct stat& original,
                 const std::vector<std::pair<std::string, std::string>>& attributes) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return;
  if (now.st_uid != original.st_uid || now.st_gid != original.st_gid) {
    // Not the owner's to give: the file stays with whoever wrote it.
    [[maybe_unused]] const int owned = fchown(fd, original.st_uid, original.st_gid);
  }
  const auto present = attributesOf(fd);
  for (const auto& [attribute, value] : attributes) {
    // Not the tool's to set (security.capability without CAP_SETFCAP, an
    // ACL on another's file): the file goes on without it.
    if (std::find(present.begin(), present.end(), std::pair{attribute, value}) == present.end()) {
      (void)fsetxattr(fd, attribute.c_str(), value.data(), value.size(), 0);
    }
  }
  // After the owner, which may clear the set-user-ID bit, and after an ACL,
  // which sets the group's bits.
  if (fstat(fd, &now) == 0 && (now.st_mode & 07777) != (original.st_mode & 07777)) {
    (void)fchmod(fd, original.st_mode & 07777);
  }
  if (now.st_mtim.tv_sec != original.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != original.st_mtim.tv_nsec) {
    const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
    (void)futimens(fd, times);
  }
}

}  // namespace

Journal::Journal(const std::string& path, const Progress& between) {
  std::string folderText;
  resolve(path, folderText, name, folder);
  try {
    begin(folderText, between);
  } catch (Refusal& refusal) {
    refusal.filePath = file;
    if (refusal.copyPath.empty()) refusal.copyPath = copy;
    throw;
  }
}

void Journal::begin(const std::string& folderText, const Progress& between) {
  file = folderText + name;
  if (file.starts_with('-')) file = "./" + file;
  const std::string part = namePart(name);
  copyName = "." + part + ".dravelin-backup";
  hiddenName = "." + part + ".dravelin-new";
  copy = folderText + copyName;

  // Open for writing: only an account that may write the package can hold
  // its lock.
  package = FileDescriptor(openat(folder.get(), name.c_str(), O_RDWR | kFlags));
  if (!package.isOpen() || fstat(package.get(), &original) != 0) {
    refuse(Refusal::Kind::CannotWrite, errorOf(errno));
  }
  if (!S_ISREG(original.st_mode)) refuse(Refusal::Kind::CannotWrite);
  if (!lockForThisSign(package.get())) refuse(Refusal::Kind::InProgress);
  attributes = attributesOf(package.get());

  // What an earlier sign left, under both names beside the file.
  for (const std::string* at : {&hiddenName, &copyName}) {
    Found found = judge(folder.get(), *at);
    if (found.kind == Found::Kind::Locked) refuse(Refusal::Kind::InProgress);
    if (found.kind == Found::Kind::Taken) {
      Refusal refusal;
      refusal.kind = Refusal::Kind::NameTaken;
      refusal.copyPath = folderText + *at;
      refusal.found = found.status;
      throw refusal;
    }
    if (found.kind != Found::Kind::Ours) continue;
    // A file that a killed sign had not finished: never a copy.
    if (at == &hiddenName) {
      (void)unlinkat(folder.get(), hiddenName.c_str(), 0);
    } else {
      refuseWhatIsLeft(found.fd.get(), between);
    }
  }
  lookWhereTheMarkPoints(between);

  int error = 0;
  Record made;
  made.inode = static_cast<uint64_t>(original.st_ino);
  copyFd = makeWhole(
      folder.get(), hiddenName, copyName, Over::Nothing,
      [&](int fd) {
        if (const int copyError = copyBytes(package.get(), fd, std::nullopt, between)) {
          return copyError;
        }
        // What the copy holds, read back, is what its record tells.
        Sha256 hash;
        if (const int hashError =
                hashBytes(fd, std::numeric_limits<off_t>::max(), hash, made.size, between)) {
          return hashError;
        }
        made.sha256 = hash.finish();
        // Put back by hand, it keeps the package's time.
        const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
        (void)futimens(fd, times);
        const std::string text = made.text();
        // Where the file system keeps no record, the run keeps it all the
        // same; only a copy it leaves cannot be checked.
        (void)fsetxattr(fd, kRecordAttribute, text.data(), text.size(), 0);
        return 0;
      },
      error);
  if (error == EEXIST) refuse(Refusal::Kind::InProgress);
  if (!copyFd.isOpen()) refuse(Refusal::Kind::CannotCopy, errorOf(error));
  record = made.text();
  state = State::Held;
  // The mark: the package names its copy, on disk before the SDK runs.
  std::string absolute = copy;
  if (!absolute.starts_with('/')) {
    std::string cwd(PATH_MAX, '\0');
    const bool known = getcwd(cwd.data(), cwd.size()) != nullptr;
    cwd.resize(cwd.find('\0'));
    absolute = known ? cwd + "/" + copy : "";
  }
  if (error == 0 && !absolute.empty() &&
      fsetxattr(package.get(), kMarkAttribute, absolute.data(), absolute.size(), 0) == 0) {
    error = syncFile(package.get());
  }
  if (error != 0) {
    (void)fremovexattr(package.get(), kMarkAttribute);
    (void)unlinkat(folder.get(), copyName.c_str(), 0);
    state = State::Ended;
    refuse(Refusal::Kind::CannotCopy, errorOf(error));
  }
}

Journal::~Journal() {
  try {
    if (state == State::Held) (void)restore({});
  } catch (...) {
    // The copy stays for the next sign to find.
  }
}

void Journal::refuseWhatIsLeft(int found, const Progress& between) {
  Refusal refusal;
  refusal.kind = Refusal::Kind::LeftCopy;
  refusal.copyPath = copy;
  Record left;
  refusal.check = readRecord(found, left);
  if (refusal.check.kind == CopyCheck::Kind::Whole && left.done) {
    refusal.left = Refusal::Left::Done;
    throw refusal;
  }
  if (refusal.check.kind == CopyCheck::Kind::Whole) {
    refusal.check = checkAgainst(found, left, between);
  }
  if (refusal.check.kind != CopyCheck::Kind::Whole) {
    refusal.left = Refusal::Left::NotWhole;
  } else {
    refusal.left = checkAgainst(package.get(), left, between).kind == CopyCheck::Kind::Whole
                       ? Refusal::Left::Same
                       : Refusal::Left::Differs;
  }
  throw refusal;
}

void Journal::lookWhereTheMarkPoints(const Progress& between) {
  std::string mark(PATH_MAX, '\0');
  const ssize_t n = fgetxattr(package.get(), kMarkAttribute, mark.data(), mark.size());
  if (n <= 0) return;
  mark.resize(static_cast<size_t>(n));
  Found found = judge(AT_FDCWD, mark);
  if (found.kind == Found::Kind::Locked) refuse(Refusal::Kind::InProgress);
  Record left;
  if (found.kind == Found::Kind::Ours &&
      readRecord(found.fd.get(), left).kind == CopyCheck::Kind::Whole &&
      left.inode == original.st_ino && found.status.st_dev == original.st_dev) {
    copy = mark;
    refuseWhatIsLeft(found.fd.get(), between);
  }
  // Its copy is gone, or is not this file's: the mark is stale.
  (void)fremovexattr(package.get(), kMarkAttribute);
}

Restored Journal::restore(const Progress& between) {
  Restored restored;
  if (state != State::Held) return restored;
  // Kept until the bytes are back, so that nothing thrown on the way can
  // take the copy with it.
  state = State::Kept;
  const std::optional<Record> kept = parseRecord(record);
  restored.check = checkAgainst(copyFd.get(), *kept, between);
  if (restored.check.kind != CopyCheck::Kind::Whole) {
    restored.kind = Restored::Kind::CopyChanged;
    return restored;
  }
  struct stat now {};
  const bool ownFile = fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                       sameFile(now, original);
  struct stat held {};
  int error = 0;
  // Other names of the package's file get its bytes back too.
  if (ownFile || (fstat(package.get(), &held) == 0 && held.st_nlink > 0)) {
    error = restoreInPlace(between);
    if (error == 0 && ownFile) error = syncFolder(folder.get(), package.get());
  }
  if (!ownFile) {
    // Whatever has the path now is replaced, never written through.
    (void)makeWhole(
        folder.get(), hiddenName, name, Over::Anything,
        [&](int fd) {
          const int copyError = copyBytes(copyFd.get(), fd, kept->size, between);
          if (copyError == 0) setMetadata(fd, original, attributes);
          return copyError;
        },
        error);
  }
  if (error != 0) {
    restored.kind = Restored::Kind::NotPutBack;
    restored.error = errorOf(error);
    restored.keptError = keepCopyNamed();
    return restored;
  }
  (void)fremovexattr(package.get(), kMarkAttribute);
  (void)removeCopy();
  return restored;
}

int Journal::restoreInPlace(const Progress& between) {
  const std::optional<Record> kept = parseRecord(record);
  if (checkAgainst(package.get(), *kept, between).kind != CopyCheck::Kind::Whole) {
    if (ftruncate(package.get(), 0) != 0) return errno;
    if (const int error = copyBytes(copyFd.get(), package.get(), kept->size, between)) return error;
  }
  setMetadata(package.get(), original, attributes);
  // Synced even when it held the bytes already: what the SDK wrote may be
  // on disk, and the bytes it held may not.
  return syncFile(package.get());
}

std::optional<OsError> Journal::keepCopyNamed() {
  struct stat named {};
  struct stat held {};
  if (fstatat(folder.get(), copyName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      fstat(copyFd.get(), &held) == 0 && sameFile(named, held)) {
    return std::nullopt;
  }
  // Its name is gone or taken: a new copy, whole, takes it.
  const std::optional<Record> kept = parseRecord(record);
  int error = 0;
  FileDescriptor again = makeWhole(
      folder.get(), hiddenName, copyName, Over::Anything,
      [&](int fd) {
        const int copyError = copyBytes(copyFd.get(), fd, kept->size, {});
        const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
        (void)futimens(fd, times);
        (void)fsetxattr(fd, kRecordAttribute, record.data(), record.size(), 0);
        return copyError;
      },
      error);
  if (error != 0) return errorOf(error);
  copyFd = std::move(again);
  return std::nullopt;
}

std::optional<NotSigned> Journal::checkSigned() {
  struct stat now {};
  if (fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return NotSigned{NotSigned::Kind::Nothing, now, errorOf(errno)};
  }
  const FileDescriptor signedFile(openat(folder.get(), name.c_str(), O_RDONLY | kFlags));
  struct stat opened {};
  if (!S_ISREG(now.st_mode) || !signedFile.isOpen() || fstat(signedFile.get(), &opened) != 0 ||
      !S_ISREG(opened.st_mode)) {
    return NotSigned{NotSigned::Kind::NotAFile, now, std::nullopt};
  }
  int error = syncFile(signedFile.get());
  if (error == 0) error = syncFolder(folder.get(), signedFile.get());
  if (error != 0) return NotSigned{NotSigned::Kind::NotSynced, now, errorOf(error)};
  return std::nullopt;
}

std::optional<OsError> Journal::finish() {
  if (state != State::Held) return std::nullopt;
  // Done, on disk, before it goes: a copy that then stays is never taken
  // for an interrupted sign's.
  const std::string done = record + std::string(kDone);
  if (fsetxattr(copyFd.get(), kRecordAttribute, done.data(), done.size(), 0) == 0) {
    (void)syncFile(copyFd.get());
  }
  (void)fremovexattr(package.get(), kMarkAttribute);
  return removeCopy();
}

std::optional<OsError> Journal::removeCopy() {
  std::optional<OsError> error;
  // Only the tool's own copy: whatever has its name by now is left alone.
  struct stat named {};
  struct stat held {};
  if (fstatat(folder.get(), copyName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      fstat(copyFd.get(), &held) == 0 && sameFile(named, held)) {
    // A removal lost to a power cut leaves a copy marked done.
    if (unlinkat(folder.get(), copyName.c_str(), 0) != 0) {
      error = errorOf(errno);
    } else {
      (void)syncFolder(folder.get(), package.get());
    }
  }
  // The locks go only now, with the copy's name gone.
  copyFd.close();
  package.close();
  state = State::Ended;
  return error;
}

}  // namespace dravelin
