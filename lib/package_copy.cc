// SPDX-License-Identifier: Apache-2.0
#include "lib/package_copy.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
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

// What the copy must hold, and whose it is: "1 <size> <sha256> <inode of
// the package> <its mode, octal> <kept|done> <the package's name>", done
// once its sign has succeeded.
constexpr const char* kRecordAttribute = "user.dravelin.backup";
// On the package's file: the absolute path of its copy.
constexpr const char* kMarkAttribute = "user.dravelin.copy";
constexpr size_t kChunk = size_t{1} << 18;
// Keeps the names beside the package within the 255 bytes of a file name:
// a longer name is cut to 201 bytes, so that a cut name never equals one
// that was not cut.
constexpr size_t kMaxNamePart = 200;
constexpr size_t kCutNamePart = 201;
constexpr size_t kNameHashDigits = 16;
// Tries at claiming the file with the mark while stale marks are cleared.
constexpr int kClaims = 3;
constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

OsError errorOf(int error) { return OsError::fromErrno(error); }

Refusal refusal(Refusal::Kind kind, std::optional<OsError> error = std::nullopt) {
  Refusal refused;
  refused.kind = kind;
  refused.error = std::move(error);
  return refused;
}

std::string namePart(const std::string& name) {
  if (name.size() <= kMaxNamePart) return name;
  Sha256 hash;
  hash.update(name);
  std::string part = name.substr(0, kCutNamePart - kNameHashDigits - 1);
  part += '-';
  part += hash.finish().substr(0, kNameHashDigits);
  return part;
}

// Takes the write lock of `fd`, an open-file-description lock, for the
// life of its open file. Busy when another sign holds it; a file system
// without locks (ENOLCK, EINVAL) leaves the copy's names the only guard.
enum class Lock { Taken, Busy, None };
Lock lock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return Lock::Taken;
  return errno == EAGAIN || errno == EACCES ? Lock::Busy : Lock::None;
}

// Whether `name` in `folder` still names the file open as `fd`.
bool stillNamed(int folder, const std::string& name, int fd) {
  struct stat named {};
  struct stat held {};
  return fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         sameFile(named, held);
}

// Removes `name` if it still names `fd`'s file, which this sign holds
// locked: no other sign then changes that name.
int removeIfStillNamed(int folder, const std::string& name, int fd) {
  if (!stillNamed(folder, name, fd)) return 0;
  return unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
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

// The SHA-256 of the bytes of `fd` from its start: all, or the first
// `limit`; their count; or the error that stopped the reading.
struct Digest {
  int error = 0;
  off_t length = 0;
  std::string sha256;
};
Digest digestOf(int fd, off_t limit, const Progress& between) {
  std::vector<char> buffer(kChunk);
  Sha256 hash;
  Digest digest;
  while (digest.length < limit) {
    if (between) between();
    const size_t wanted = std::min(kChunk, static_cast<size_t>(limit - digest.length));
    const ssize_t n = pread(fd, buffer.data(), wanted, digest.length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, digest.length, ""};
    if (n == 0) break;
    hash.update({buffer.data(), static_cast<size_t>(n)});
    digest.length += n;
  }
  digest.sha256 = hash.finish();
  return digest;
}

struct Record {
  off_t size = 0;
  std::string sha256;
  uint64_t inode = 0;
  mode_t mode = 0;
  bool done = false;
  std::string name;

  std::string text() const {
    constexpr int kOctal = 8;
    std::string octal;
    for (mode_t bits = mode & 07777; bits != 0 || octal.size() < 4; bits /= kOctal) {
      octal.insert(octal.begin(), static_cast<char>('0' + bits % kOctal));
    }
    return "1 " + std::to_string(size) + " " + sha256 + " " + std::to_string(inode) + " " + octal +
           (done ? " done " : " kept ") + name;
  }
};

// The number at the start of `text` and the space after it, taken off.
template <typename Number>
bool takeNumber(std::string_view& text, Number& number, int base = 10) {
  const char* end = text.data() + text.size();
  auto [after, error] = std::from_chars(text.data(), end, number, base);
  if (error != std::errc() || after == text.data() || after == end || *after != ' ') return false;
  text.remove_prefix(static_cast<size_t>(after - text.data()) + 1);
  return true;
}

std::optional<Record> parseRecord(std::string_view text) {
  Record record;
  if (!text.starts_with("1 ")) return std::nullopt;
  text.remove_prefix(2);
  constexpr int kOctal = 8;
  if (!takeNumber(text, record.size) || record.size < 0) return std::nullopt;
  constexpr size_t kHexDigits = 64;
  if (text.size() < kHexDigits + 1 || text[kHexDigits] != ' ') return std::nullopt;
  const std::string_view hash = text.substr(0, kHexDigits);
  if (!std::all_of(hash.begin(), hash.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  record.sha256 = hash;
  text.remove_prefix(kHexDigits + 1);
  if (!takeNumber(text, record.inode) || !takeNumber(text, record.mode, kOctal) ||
      record.mode > 07777) {
    return std::nullopt;
  }
  record.done = text.starts_with("done ");
  if (!record.done && !text.starts_with("kept ")) return std::nullopt;
  text.remove_prefix(5);
  if (text.empty() || text.find('/') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  record.name = text;
  return record;
}

// The record that `fd` carries; a check that says why none can be trusted.
CopyCheck readRecord(int fd, Record& record) {
  std::string text(1024, '\0');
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
  // One byte past the recorded ones tells a file that grew meanwhile.
  const Digest digest = digestOf(fd, record.size + 1, between);
  if (digest.error != 0) {
    check.kind = CopyCheck::Kind::Unreadable;
    check.error = errorOf(digest.error);
  } else if (digest.length != record.size || digest.sha256 != record.sha256) {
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
// neither block nor be trusted. A file that may be ours is ours only once
// this sign holds its lock and the name still names it: another sign that
// has just made it, and is about to lock it, then finds its lock taken or
// its name gone, and stops.
Found judge(int folder, const std::string& name) {
  Found found;
  if (fstatat(folder, name.c_str(), &found.status, AT_SYMLINK_NOFOLLOW) != 0) return found;
  found.kind = Found::Kind::Taken;
  if (!mayBeOurs(found.status)) return found;
  found.fd = FileDescriptor(openat(folder, name.c_str(), O_RDWR | kFlags));
  // On a read-only file system no sign is at work, and none can lock.
  const bool readOnly = !found.fd.isOpen() && errno == EROFS;
  if (readOnly) found.fd = FileDescriptor(openat(folder, name.c_str(), O_RDONLY | kFlags));
  struct stat opened {};
  if (!found.fd.isOpen() || fstat(found.fd.get(), &opened) != 0 ||
      !sameFile(opened, found.status) || !mayBeOurs(opened)) {
    return found;
  }
  found.kind = Found::Kind::Locked;
  if (!readOnly && lock(found.fd.get()) == Lock::Busy) return found;
  if (!stillNamed(folder, name, found.fd.get())) return found;
  found.kind = Found::Kind::Ours;
  return found;
}

enum class Over { Nothing, Anything };

// The one way a file gets its name only once it is whole: made under
// `hidden`, 0600 and locked whatever the umask, given its bytes and
// attributes by `fill`, synced, renamed to `name` (over nothing, or over
// whatever has it), and the folder synced. The hidden name is gone either
// way, unless a kill comes first.
struct Made {
  // Open once it has its name; the last step's error beside it when only
  // the folder's sync failed.
  FileDescriptor file;
  // EEXIST when another sign has the hidden name, or judges the file made
  // there, or has the name taken first.
  int error = 0;
};
Made makeWhole(int folder, const std::string& hidden, const std::string& name, Over over,
               const std::function<int(int)>& fill) {
  Made made{
      FileDescriptor(openat(folder, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600)), 0};
  FileDescriptor& file = made.file;
  if (!file.isOpen()) return {FileDescriptor(), errno};
  // A sign that judges what a killed sign left may have locked it first, or
  // removed it already: it is then that sign's to remove.
  if (lock(file.get()) == Lock::Busy || !stillNamed(folder, hidden, file.get())) {
    return {FileDescriptor(), EEXIST};
  }
  int error = fchmod(file.get(), 0600) == 0 ? 0 : errno;
  try {
    if (error == 0) error = fill(file.get());
  } catch (...) {
    (void)removeIfStillNamed(folder, hidden, file.get());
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
    (void)removeIfStillNamed(folder, hidden, file.get());
    return {FileDescriptor(), error};
  }
  made.error = syncFolder(folder, file.get());
  return made;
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

std::variant<std::unique_ptr<PackageCopy>, Refusal> PackageCopy::begin(TrustedPath path,
                                                                       const Progress& between) {
  std::unique_ptr<PackageCopy> packageCopy(new PackageCopy(std::move(path)));
  if (std::optional<Refusal> refused = packageCopy->keep(between)) {
    refused->filePath = packageCopy->file;
    if (refused->copyPath.empty()) refused->copyPath = packageCopy->copy;
    return std::move(*refused);
  }
  return packageCopy;
}

PackageCopy::PackageCopy(TrustedPath path) : place(std::move(path)) {
  const std::string& name = place.name;
  file = sdkArgument(place.folderText + name);
  const std::string part = namePart(name);
  copyName = "." + part + ".dravelin-backup";
  hiddenName = "." + part + ".dravelin-new";
  copy = place.folderText + copyName;
}

std::optional<Refusal> PackageCopy::keep(const Progress& between) {
  if (std::optional<Refusal> refused = openThePackage()) return refused;
  if (std::optional<Refusal> refused = lookBesideThePackage(between)) return refused;
  if (std::optional<Refusal> refused = lookWhereTheMarkPoints(between)) return refused;
  if (std::optional<Refusal> refused = makeTheCopy(between)) return refused;
  if (std::optional<Refusal> refused = claimTheFile(between)) {
    // Nothing of this sign stays: its copy goes, as it came.
    if (removeIfStillNamed(place.folder.get(), copyName, copyFd.get()) == 0) {
      (void)syncFolder(place.folder.get(), package.get());
    }
    return refused;
  }
  state = State::Held;
  return std::nullopt;
}

std::optional<Refusal> PackageCopy::openThePackage() {
  const int folder = place.folder.get();
  const std::string& name = place.name;
  // Only a regular file that this account may write is signed. It is held
  // open for reading only: a descriptor open for writing would count among
  // the writers that no result is told beside (writers()), here and for
  // another sign of the file.
  struct stat named {};
  if (fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return refusal(Refusal::Kind::CannotWrite, errorOf(errno));
  }
  if (!S_ISREG(named.st_mode)) return refusal(Refusal::Kind::CannotWrite);
  if (faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
    return refusal(Refusal::Kind::CannotWrite, errorOf(errno));
  }
  package = FileDescriptor(openat(folder, name.c_str(), O_RDONLY | kFlags));
  if (!package.isOpen() || fstat(package.get(), &original) != 0) {
    return refusal(Refusal::Kind::CannotWrite, errorOf(errno));
  }
  if (!S_ISREG(original.st_mode)) return refusal(Refusal::Kind::CannotWrite);
  attributes = attributesOf(package.get());
  return std::nullopt;
}

std::optional<Refusal> PackageCopy::lookBesideThePackage(const Progress& between) {
  const int folder = place.folder.get();
  // What an earlier sign left, under both names beside the file.
  for (const std::string* at : {&hiddenName, &copyName}) {
    Found found = judge(folder, *at);
    if (found.kind == Found::Kind::Locked) return refusal(Refusal::Kind::InProgress);
    if (found.kind == Found::Kind::Taken) {
      Refusal taken = refusal(Refusal::Kind::NameTaken);
      taken.copyPath = place.folderText + *at;
      taken.found = found.status;
      return taken;
    }
    if (found.kind != Found::Kind::Ours) continue;
    // A file that a killed sign had not finished: never a copy.
    if (at == &hiddenName) {
      (void)removeIfStillNamed(folder, hiddenName, found.fd.get());
    } else {
      return whatIsLeft(found.fd.get(), true, between);
    }
  }
  return std::nullopt;
}

std::optional<Refusal> PackageCopy::makeTheCopy(const Progress& between) {
  const int folder = place.folder.get();
  Record made;
  made.inode = static_cast<uint64_t>(original.st_ino);
  made.mode = original.st_mode & 07777;
  made.name = place.name;
  Made kept = makeWhole(folder, hiddenName, copyName, Over::Nothing, [&](int fd) {
    if (const int copyError = copyBytes(package.get(), fd, std::nullopt, between)) {
      return copyError;
    }
    // What the copy holds, read back, is what its record tells.
    const Digest digest = digestOf(fd, std::numeric_limits<off_t>::max(), between);
    if (digest.error != 0) return digest.error;
    made.size = digest.length;
    made.sha256 = digest.sha256;
    // Put back by hand, it keeps the package's time.
    const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
    (void)futimens(fd, times);
    const std::string text = made.text();
    // Where the file system keeps no record, the run keeps it all the
    // same; only a copy it leaves cannot be checked.
    (void)fsetxattr(fd, kRecordAttribute, text.data(), text.size(), 0);
    return 0;
  });
  if (kept.error == EEXIST) return refusal(Refusal::Kind::InProgress);
  if (!kept.file.isOpen()) return refusal(Refusal::Kind::CannotCopy, errorOf(kept.error));
  copyFd = std::move(kept.file);
  record = made.text();
  if (kept.error != 0) {
    // Named, but its folder not synced: it goes again.
    if (removeIfStillNamed(folder, copyName, copyFd.get()) == 0) {
      (void)syncFolder(folder, package.get());
    }
    return refusal(Refusal::Kind::CannotCopy, errorOf(kept.error));
  }
  return std::nullopt;
}

std::optional<Refusal> PackageCopy::claimTheFile(const Progress& between) {
  // The mark holds the copy's absolute path, so that a sign through any
  // other name of the file finds it.
  std::string absolute = copy;
  if (!absolute.starts_with('/')) {
    std::string cwd(PATH_MAX, '\0');
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return std::nullopt;
    cwd.resize(cwd.find('\0'));
    absolute = cwd + "/" + copy;
  }
  // Created, never replaced: of two signs through two names, one claims
  // the file; the other finds the mark and the copy it names locked.
  for (int claims = 0; claims < kClaims; ++claims) {
    if (fsetxattr(package.get(), kMarkAttribute, absolute.data(), absolute.size(), XATTR_CREATE) ==
        0) {
      mark = absolute;
      // On disk before the SDK runs.
      if (const int error = syncFile(package.get())) {
        dropTheMark();
        return refusal(Refusal::Kind::CannotCopy, errorOf(error));
      }
      return std::nullopt;
    }
    // Where the file keeps no mark, only the copy's names keep signs apart.
    if (errno != EEXIST) return std::nullopt;
    if (std::optional<Refusal> marked = lookWhereTheMarkPoints(between)) return marked;
  }
  return refusal(Refusal::Kind::InProgress);
}

void PackageCopy::dropTheMark() {
  if (mark.empty()) return;
  // Only while it still names this sign's copy.
  const int fd = package.get();
  std::string now(PATH_MAX, '\0');
  const ssize_t n = fgetxattr(fd, kMarkAttribute, now.data(), now.size());
  if (n >= 0 && now.compare(0, static_cast<size_t>(n), mark) == 0 &&
      static_cast<size_t>(n) == mark.size()) {
    (void)fremovexattr(fd, kMarkAttribute);
  }
  mark.clear();
}

PackageCopy::~PackageCopy() {
  try {
    if (state == State::Held) (void)restore({});
  } catch (...) {
    // The copy stays for the next sign to find.
  }
}

Refusal PackageCopy::whatIsLeft(int found, bool beside, const Progress& between) {
  Refusal left = refusal(Refusal::Kind::LeftCopy);
  left.copyPath = copy;
  Record kept;
  left.check = readRecord(found, kept);
  if (left.check.kind == CopyCheck::Kind::Whole && beside && kept.name != place.name) {
    // Only a renamed package, or a cut name, shares a copy's name: that
    // copy is another file's, never this one's to take back.
    left.kind = Refusal::Kind::OtherFilesCopy;
    left.recordedName = kept.name;
    return left;
  }
  left.mode = kept.mode;
  left.replaced = kept.inode != static_cast<uint64_t>(original.st_ino);
  if (left.check.kind == CopyCheck::Kind::Whole && kept.done) {
    left.left = Refusal::Left::Done;
    return left;
  }
  if (left.check.kind == CopyCheck::Kind::Whole) left.check = checkAgainst(found, kept, between);
  if (left.check.kind != CopyCheck::Kind::Whole) {
    left.left = Refusal::Left::NotWhole;
  } else {
    left.left = checkAgainst(package.get(), kept, between).kind == CopyCheck::Kind::Whole
                    ? Refusal::Left::Same
                    : Refusal::Left::Differs;
  }
  return left;
}

std::optional<Refusal> PackageCopy::lookWhereTheMarkPoints(const Progress& between) {
  std::string named(PATH_MAX, '\0');
  const ssize_t n = fgetxattr(package.get(), kMarkAttribute, named.data(), named.size());
  if (n <= 0) return std::nullopt;
  named.resize(static_cast<size_t>(n));
  // Its copy counts only where no other account can change the way to it.
  std::variant<TrustedPath, PathProblem> walked = walkToName(named);
  if (auto* at = std::get_if<TrustedPath>(&walked)) {
    Found found = judge(at->folder.get(), at->name);
    if (found.kind == Found::Kind::Locked) return refusal(Refusal::Kind::InProgress);
    Record left;
    if (found.kind == Found::Kind::Ours &&
        readRecord(found.fd.get(), left).kind == CopyCheck::Kind::Whole &&
        left.inode == original.st_ino && found.status.st_dev == original.st_dev) {
      copy = named;
      return whatIsLeft(found.fd.get(), false, between);
    }
  }
  // Its copy is gone, or is not this file's: the mark is stale. Removed
  // only while it still says the same, so that a mark another sign has
  // just made stays.
  std::string now(PATH_MAX, '\0');
  const ssize_t again = fgetxattr(package.get(), kMarkAttribute, now.data(), now.size());
  if (again == n && now.compare(0, named.size(), named) == 0) {
    (void)fremovexattr(package.get(), kMarkAttribute);
  }
  return std::nullopt;
}

Writers PackageCopy::writers() {
  Writers writers;
  // A lease broken by an open for writing in the moment it is held sends
  // its owner a signal: SIGURG, which is ignored, in place of SIGIO, which
  // would end the tool.
  (void)fcntl(package.get(), F_SETSIG, SIGURG);
  if (fcntl(package.get(), F_SETLEASE, F_RDLCK) == 0) {
    (void)fcntl(package.get(), F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN) {
    writers.kind = Writers::Kind::Some;
  } else {
    writers = {Writers::Kind::Unknown, errorOf(errno)};
  }
  return writers;
}

FileDescriptor PackageCopy::openForWriting() const {
  // The very file the copy holds, through /proc; where /proc is missing,
  // through its name, while that still names it.
  const std::string held = "/proc/self/fd/" + std::to_string(package.get());
  FileDescriptor writable(open(held.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (writable.isOpen()) return writable;
  const int error = errno;
  writable = FileDescriptor(openat(place.folder.get(), place.name.c_str(), O_RDWR | kFlags));
  struct stat now {};
  if (!writable.isOpen() || fstat(writable.get(), &now) != 0 || !sameFile(now, original)) {
    errno = error;
    writable.close();
  }
  return writable;
}

Restored PackageCopy::restore(const Progress& between) {
  Restored restored;
  if (state != State::Held) return restored;
  const int folder = place.folder.get();
  const std::string& name = place.name;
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
  const bool ownFile =
      fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, original);
  struct stat held {};
  int error = 0;
  // Other names of the package's file get its bytes back too.
  if (ownFile || (fstat(package.get(), &held) == 0 && held.st_nlink > 0)) {
    error = restoreInPlace(between);
    if (error == 0 && ownFile) error = syncFolder(folder, package.get());
  }
  if (!ownFile) {
    // Whatever has the path now is replaced, never written through.
    Made made = makeWhole(folder, hiddenName, name, Over::Anything,
                          [&](int fd) { return copyBytes(copyFd.get(), fd, kept->size, between); });
    error = made.error;
    // Its owner, mode and attributes only once it has the path: under the
    // hidden name they would make it another than this account's 0600 file,
    // which a kill would leave in the next sign's way.
    if (made.file.isOpen()) {
      setMetadata(made.file.get(), original, attributes);
      if (error == 0) error = syncFile(made.file.get());
    }
  }
  if (error != 0) {
    restored.kind = Restored::Kind::NotPutBack;
    restored.error = errorOf(error);
    restored.keptError = keepCopyNamed();
    if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) restored.atPath = now;
    return restored;
  }
  dropTheMark();
  (void)removeCopy();
  return restored;
}

int PackageCopy::restoreInPlace(const Progress& between) {
  const std::optional<Record> kept = parseRecord(record);
  const FileDescriptor writable = openForWriting();
  if (!writable.isOpen()) return errno;
  if (checkAgainst(writable.get(), *kept, between).kind != CopyCheck::Kind::Whole) {
    if (ftruncate(writable.get(), 0) != 0) return errno;
    if (const int error = copyBytes(copyFd.get(), writable.get(), kept->size, between)) {
      return error;
    }
  }
  setMetadata(writable.get(), original, attributes);
  // Synced even when it held the bytes already: what the SDK wrote may be
  // on disk, and the bytes it held may not.
  return syncFile(writable.get());
}

std::optional<OsError> PackageCopy::keepCopyNamed() {
  const int folder = place.folder.get();
  if (stillNamed(folder, copyName, copyFd.get())) return std::nullopt;
  // Its name is gone or taken: a new copy, whole, takes it.
  const std::optional<Record> kept = parseRecord(record);
  Made again = makeWhole(folder, hiddenName, copyName, Over::Anything, [&](int fd) {
    const int copyError = copyBytes(copyFd.get(), fd, kept->size, {});
    const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
    (void)futimens(fd, times);
    (void)fsetxattr(fd, kRecordAttribute, record.data(), record.size(), 0);
    return copyError;
  });
  if (again.error != 0) return errorOf(again.error);
  copyFd = std::move(again.file);
  return std::nullopt;
}

std::optional<NotSigned> PackageCopy::checkSigned() {
  const int folder = place.folder.get();
  const std::string& name = place.name;
  struct stat now {};
  if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return NotSigned{NotSigned::Kind::Nothing, now, errorOf(errno)};
  }
  const FileDescriptor signedFile(openat(folder, name.c_str(), O_RDONLY | kFlags));
  struct stat opened {};
  if (!S_ISREG(now.st_mode) || !signedFile.isOpen() || fstat(signedFile.get(), &opened) != 0 ||
      !S_ISREG(opened.st_mode)) {
    return NotSigned{NotSigned::Kind::NotAFile, now, std::nullopt};
  }
  int error = syncFile(signedFile.get());
  if (error == 0) error = syncFolder(folder, signedFile.get());
  if (error != 0) return NotSigned{NotSigned::Kind::NotSynced, now, errorOf(error)};
  return std::nullopt;
}

std::optional<OsError> PackageCopy::finish() {
  if (state != State::Held) return std::nullopt;
  // Done, on disk, before it goes: a copy that then stays is never taken
  // for an interrupted sign's.
  std::optional<Record> done = parseRecord(record);
  done->done = true;
  const std::string text = done->text();
  if (fsetxattr(copyFd.get(), kRecordAttribute, text.data(), text.size(), 0) == 0) {
    (void)syncFile(copyFd.get());
  }
  dropTheMark();
  return removeCopy();
}

std::optional<OsError> PackageCopy::removeCopy() {
  const int folder = place.folder.get();
  std::optional<OsError> error;
  // Only the tool's own copy: whatever has its name by now is left alone.
  if (stillNamed(folder, copyName, copyFd.get())) {
    // A removal lost to a power cut leaves a copy marked done.
    if (unlinkat(folder, copyName.c_str(), 0) != 0) {
      error = errorOf(errno);
    } else {
      (void)syncFolder(folder, package.get());
    }
  }
  // The copy's lock goes only now, with its name gone.
  copyFd.close();
  package.close();
  state = State::Ended;
  return error;
}

}  // namespace dravelin
