// SPDX-License-Identifier: Apache-2.0
#include "lib/package_place.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "lib/file_ops.h"
#include "lib/sha256.h"

namespace dravelin {

namespace {

// Finds the folder that holds a package's file behind its links, and works out the names and the
// private folder for its copy. PackagePlace::resolve follows the links at the end of a path one by
// one, keeping a descriptor of the folder that each relative link starts from. The name builders
// turn the file's name, alone or with its file system id and folder inode, into a name of bounded
// length. stateFolder picks a path from the environment or the passwd entry, and openStateFolder
// makes and opens such a path, refusing a folder that is not private.
constexpr const char* kCopySuffix = ".dravelin-backup";
// Keeps every name the copy gets within the 255 bytes a file name may have.
constexpr size_t kMaxNamePart = 200;
constexpr size_t kNameHashDigits = 16;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Keeps the slash, so that folder and name join without one: "real/pkg.rpm" gives "real/", and
// "pkg.rpm" gives "".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The text of the link `name` in `folder`; "" with `error` set when it
// cannot be read.
std::string linkText(int folder, const std::string& name, int& error) {
  std::string text(PATH_MAX, '\0');
  const ssize_t length = readlinkat(folder, name.c_str(), text.data(), text.size());
  // readlinkat cuts a long text without an error, so a full buffer cannot be told from a cut one
  // and counts as too long.
  error = length < 0 ? errno : static_cast<size_t>(length) == text.size() ? ENAMETOOLONG : 0;
  text.resize(error == 0 ? static_cast<size_t>(length) : 0);
  return text;
}

// A descriptor's link under /proc shows the path of the file it names; the
// path counts only when it names that very file still.
bool showsPathOfItsFile(int folder, const std::string& name, const std::string& text) {
  struct stat opened {};
  struct stat named {};
  // Flags of 0 follow the descriptor's link to the open file itself, while the shown path is
  // looked at without following. A pipe's text, "pipe:[...]", already fails for lack of a leading
  // slash.
  return text.starts_with('/') && fstatat(folder, name.c_str(), &opened, 0) == 0 &&
         fstatat(AT_FDCWD, text.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(named.st_mode) && sameFile(opened, named);
}

}  // namespace

// Each round opens the folder part, where the kernel follows any links on the way, and looks at
// the last entry without following it. On failure `folder` stays closed, though `link` may already
// be set from the first round.
PackagePlace PackagePlace::resolve(const std::string& path, std::optional<OsError>& error) {
  PackagePlace place;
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
    struct stat status {};
    if (!current.isOpen() ||
        fstatat(current.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      error = OsError::fromErrno(errno);
      return place;
    }
    if (!S_ISLNK(status.st_mode)) {
      place.folder = std::move(current);
      place.shownFolder = shown;
      place.name = name;
      error.reset();
      return place;
    }
    // Tested only once the entry is known to be a link: a file behind 40 links is found, and a
    // 41st link is refused.
    if (links == kMaxLinks) {
      error = OsError::fromErrno(ELOOP);
      return place;
    }
    int readError = 0;
    const std::string target = linkText(current.get(), name, readError);
    if (readError != 0) {
      error = OsError::fromErrno(readError);
      return place;
    }
    struct statfs fileSystem {};
    const bool descriptorLink =
        fstatfs(current.get(), &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
    if (descriptorLink && !showsPathOfItsFile(current.get(), name, target)) {
      error = OsError{"Not a stable path: the file it names has no path of its own", std::nullopt};
      return place;
    }
    if (links == 0 && !descriptorLink) {
      // A duplicate, because `current` itself moves into `base` below when the link's text is
      // relative. Only the first link is kept: it is the entry that the user's path names.
      place.link = UserLink{FileDescriptor(fcntl(current.get(), F_DUPFD_CLOEXEC, 0)), name, target};
    }
    if (target.starts_with('/')) {
      base.close();
      shown = folderOf(target);
    } else {
      base = std::move(current);
      // ".." is left as it stands: "links/" and "../real/" give "links/../real/". Shortening that
      // to "real/" would name another folder if "links" were itself a link.
      shown += folderOf(target);
    }
    folder = folderOf(target);
    name = nameOf(target);
  }
}

std::string namePart(const std::string& name) {
  if (name.size() <= kMaxNamePart) return name;
  Sha256 hash;
  hash.update(name);
  // 200 - 16 - 1 leaves 183 bytes of the name; with "-" and the 16 digits the part is 200 bytes
  // again.
  std::string part = name.substr(0, kMaxNamePart - kNameHashDigits - 1);
  part += '-';
  part += hash.finish().substr(0, kNameHashDigits);
  return part;
}

std::string copyNameBeside(const std::string& name) {
  std::string copy = ".";
  copy += namePart(name);
  copy += kCopySuffix;
  return copy;
}

// At its longest the name has 16 hexadecimal digits, "-", 20 decimal digits, "-", 200 bytes of
// name part and 16 of suffix: 254 bytes, within the limit of 255.
std::string copyNameInStateFolder(uint64_t fileSystem, uint64_t folderInode,
                                  const std::string& name) {
  std::array<char, 20> hex{};
  const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), fileSystem, 16).ptr;
  std::string copy(hex.data(), end);
  copy += '-';
  copy += std::to_string(folderInode);
  copy += '-';
  copy += namePart(name);
  copy += kCopySuffix;
  return copy;
}

uint64_t fileSystemId(int fd) {
  struct statfs fileSystem {};
  if (fstatfs(fd, &fileSystem) == 0) {
    std::array<uint32_t, 2> words{};
    static_assert(sizeof(words) == sizeof(fileSystem.f_fsid));
    std::memcpy(words.data(), &fileSystem.f_fsid, sizeof(words));
    // The words in the order that stat -f shows them.
    const uint64_t id = (uint64_t{words[0]} << 32) | words[1];
    // An id of zero would be shared by all file systems that tell none, so the device number is
    // used instead.
    if (id != 0) return id;
  }
  struct stat status {};
  return fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_dev) : 0;
}

std::string stateFolderFor(const char* xdgStateHome, const char* home, const char* accountHome) {
  std::string folder;
  if (isAbsolute(xdgStateHome)) {
    folder = xdgStateHome;
  } else {
    folder = isAbsolute(home) ? home : isAbsolute(accountHome) ? accountHome : "";
    if (folder.empty()) return folder;
    if (!folder.ends_with('/')) folder += '/';
    folder += ".local/state";
  }
  if (!folder.ends_with('/')) folder += '/';
  folder += "dravelin";
  return folder;
}

std::string stateFolder() {
  const char* xdgStateHome = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  if (isAbsolute(xdgStateHome) || isAbsolute(home)) {
    return stateFolderFor(xdgStateHome, home, nullptr);
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing entry is no error to getpwuid_r: it returns 0 and leaves `found` null. The entry's
  // strings lie in `buffer`, which must outlive the use of pw_dir below.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0) found = nullptr;
  return stateFolderFor(xdgStateHome, home, found != nullptr ? found->pw_dir : nullptr);
}

FileDescriptor openStateFolder(const std::string& path, Creation creation,
                               std::optional<OsError>& error) {
  if (path.empty()) {
    error = OsError{"No home folder is known for this account", std::nullopt};
    return {};
  }
  if (creation == Creation::Missing) {
    // Starts after the leading slash: "/a/b" makes "/a", then "/a/b" when no further slash is
    // found.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      // EEXIST for what is there; any other error shows when it is opened.
      (void)mkdir(folder.c_str(), 0700);
      if (slash == std::string::npos) break;
    }
  }
  FileDescriptor folder(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  // The open folder is examined, not its path, so that the folder judged is the one returned.
  if (!folder.isOpen() || fstat(folder.get(), &status) != 0) {
    error = OsError::fromErrno(errno);
    return {};
  }
  if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
    error = OsError{"Not a private folder of this account", std::nullopt};
    return {};
  }
  error.reset();
  return folder;
}

}  // namespace dravelin
