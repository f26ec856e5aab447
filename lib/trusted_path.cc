// SPDX-License-Identifier: Apache-2.0
#include "lib/trusted_path.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace dravelin {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
// statfs's flags for a mount that follows no links (ST_NOSYMFOLLOW of the
// kernel's linux/statfs.h, which glibc 2.36 does not name), valid when
// ST_VALID is set.
constexpr unsigned long kNoSymlinkFollow = 0x2000;
constexpr unsigned long kFlagsValid = 0x0020;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A folder or a name on the way, open with O_PATH, and what it is.
struct Step {
  FileDescriptor fd;
  struct stat status {};
};

using Found = std::variant<Step, PathProblem>;

PathProblem problem(PathProblem::Kind kind, std::string where, const struct stat& status) {
  return PathProblem{kind, std::move(where), status.st_uid, status.st_gid, std::nullopt};
}

PathProblem failed(int error, std::string where) {
  return PathProblem{PathProblem::Kind::Failed, std::move(where), 0, 0, OsError::fromErrno(error)};
}

Found openStep(int at, const char* name, const std::string& where) {
  Step step{FileDescriptor(openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)), {}};
  if (!step.fd.isOpen() || fstat(step.fd.get(), &step.status) != 0) return failed(errno, where);
  return step;
}

// Whether an account other than `me` and root is in the group `gid`, as
// its primary group or a supplementary one. A member the system cannot
// name counts as another account.
bool holdsAnotherAccount(gid_t gid, uid_t me) {
  auto another = [me](uid_t uid) { return uid != me && uid != 0; };
  std::vector<char> buffer(size_t{1} << 16);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return true;
  }
  std::vector<char> memberBuffer(size_t{1} << 16);
  for (char** member = found->gr_mem; *member != nullptr; ++member) {
    passwd account{};
    passwd* named = nullptr;
    if (getpwnam_r(*member, &account, memberBuffer.data(), memberBuffer.size(), &named) != 0 ||
        named == nullptr || another(named->pw_uid)) {
      return true;
    }
  }
  bool holds = false;
  setpwent();
  passwd account{};
  passwd* next = nullptr;
  while (!holds && getpwent_r(&account, memberBuffer.data(), memberBuffer.size(), &next) == 0) {
    holds = next->pw_gid == gid && another(next->pw_uid);
  }
  endpwent();
  return holds;
}

// Whether an account other than the caller and root may write in `folder`.
bool othersMayWrite(const struct stat& folder, uid_t me) {
  return (folder.st_mode & S_IWOTH) != 0 ||
         ((folder.st_mode & S_IWGRP) != 0 && holdsAnotherAccount(folder.st_gid, me));
}

class Walk {
 public:
  // Follows the folder part of `path` to the folder that holds its last
  // name, which may be a link. With `followed`, a link there is judged as
  // one to follow, and its text goes to `followed`.
  std::variant<TrustedPath, PathProblem> toName(const std::string& path,
                                                std::optional<std::string>* followed = nullptr) {
    const size_t slash = path.rfind('/');
    std::string folderText = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    Found folder = this->folder(folderText);
    if (auto* stop = std::get_if<PathProblem>(&folder)) return std::move(*stop);
    Step& holder = std::get<Step>(folder);
    if (name.empty() || name == "." || name == "..") return failed(EISDIR, path);
    Found found = this->name(holder, name, path);
    if (auto* stop = std::get_if<PathProblem>(&found)) return std::move(*stop);
    const Step& step = std::get<Step>(found);
    if (followed != nullptr && S_ISLNK(step.status.st_mode)) {
      std::string text;
      if (std::optional<PathProblem> stop = follow(holder, step, path, text)) return *stop;
      *followed = std::move(text);
    }
    return TrustedPath{std::move(holder.fd), std::move(folderText), name};
  }

  // Follows `path` to a file that is not a link.
  std::variant<TrustedPath, PathProblem> toFile(const std::string& path) {
    std::string at = path;
    for (;;) {
      std::optional<std::string> text;
      std::variant<TrustedPath, PathProblem> reached = toName(at, &text);
      if (!text) return reached;
      at = text->starts_with('/') ? *text : std::get<TrustedPath>(reached).folderText + *text;
    }
  }

 private:
  // The folder `text` names, entered from the root or the working folder
  // one name at a time.
  Found folder(const std::string& text) {
    const bool absolute = text.starts_with('/');
    Found start = absolute ? root() : workingFolder();
    if (std::holds_alternative<PathProblem>(start)) return start;
    Step at = std::move(std::get<Step>(start));
    std::string spelled = absolute ? "/" : "";
    // The names still to take, the next one last.
    std::vector<std::string> names = namesOf(text);
    while (!names.empty()) {
      const std::string name = std::move(names.back());
      names.pop_back();
      if (name.empty() || name == ".") continue;
      const std::string where = spelled + name;
      Found next = name == ".." ? openStep(at.fd.get(), "..", where) : this->name(at, name, where);
      if (std::holds_alternative<PathProblem>(next)) return next;
      Step& step = std::get<Step>(next);
      if (S_ISLNK(step.status.st_mode)) {
        std::string linkText;
        if (std::optional<PathProblem> stop = follow(at, step, where, linkText)) return *stop;
        if (linkText.starts_with('/')) {
          Found top = root();
          if (std::holds_alternative<PathProblem>(top)) return top;
          at = std::move(std::get<Step>(top));
          spelled.assign(1, '/');
        }
        std::vector<std::string> more = namesOf(linkText);
        names.insert(names.end(), more.begin(), more.end());
        continue;
      }
      if (!S_ISDIR(step.status.st_mode)) return failed(ENOTDIR, where);
      if (std::optional<PathProblem> stop = judgeFolder(step.status, where)) return *stop;
      at = std::move(step);
      spelled = where + "/";
    }
    return at;
  }

  // The names of `text`, the first one last.
  static std::vector<std::string> namesOf(const std::string& text) {
    std::vector<std::string> names;
    size_t end = text.size();
    while (end > 0) {
      const size_t slash = text.rfind('/', end - 1);
      const size_t begin = slash == std::string::npos ? 0 : slash + 1;
      names.push_back(text.substr(begin, end - begin));
      if (slash == std::string::npos) break;
      end = slash;
    }
    return names;
  }

  Found root() {
    Found top = openStep(AT_FDCWD, "/", "/");
    if (auto* step = std::get_if<Step>(&top)) {
      if (std::optional<PathProblem> stop = judgeFolder(step->status, "/")) return *stop;
    }
    return top;
  }

  // The working folder, once its ancestors up to the root are judged too.
  Found workingFolder() {
    Found here = openStep(AT_FDCWD, ".", ".");
    if (std::holds_alternative<PathProblem>(here) || workingFolderJudged) return here;
    std::string cwd(PATH_MAX, '\0');
    std::string spelled = getcwd(cwd.data(), cwd.size()) != nullptr ? cwd.c_str() : ".";
    struct stat below = std::get<Step>(here).status;
    FileDescriptor at(fcntl(std::get<Step>(here).fd.get(), F_DUPFD_CLOEXEC, 0));
    for (;;) {
      if (std::optional<PathProblem> stop = judgeFolder(below, spelled)) return *stop;
      Found up = openStep(at.get(), "..", spelled);
      if (std::holds_alternative<PathProblem>(up)) return up;
      Step& parent = std::get<Step>(up);
      if (sameFile(parent.status, below)) break;
      below = parent.status;
      at = std::move(parent.fd);
      const size_t slash = spelled.rfind('/');
      if (slash == std::string::npos) {
        spelled += "/..";
      } else {
        spelled.resize(slash == 0 ? 1 : slash);
      }
    }
    workingFolderJudged = true;
    return here;
  }

  // A name in the folder `at`, kept to rule 3, and for a link to the link
  // protection of rule 4, which a link meets first.
  Found name(const Step& at, const std::string& name, const std::string& where) {
    Found found = openStep(at.fd.get(), name.c_str(), where);
    const Step* step = std::get_if<Step>(&found);
    if (step == nullptr) return found;
    const uid_t owner = step->status.st_uid;
    constexpr mode_t kOpenSticky = S_ISVTX | S_IWOTH;
    if (S_ISLNK(step->status.st_mode) && (at.status.st_mode & kOpenSticky) == kOpenSticky &&
        owner != me && owner != at.status.st_uid) {
      return problem(PathProblem::Kind::LinkNotFollowed, where, step->status);
    }
    if ((at.status.st_mode & S_ISVTX) != 0 && owner != me && owner != 0 &&
        othersMayWrite(at.status, me)) {
      return problem(PathProblem::Kind::OthersName, where, step->status);
    }
    return found;
  }

  // Rules 1 and 2 for a folder the walk enters.
  std::optional<PathProblem> judgeFolder(const struct stat& folder, const std::string& where) {
    if (folder.st_uid != me && folder.st_uid != 0) {
      return problem(PathProblem::Kind::OthersFolder, where, folder);
    }
    if ((folder.st_mode & S_ISVTX) != 0 || !othersMayWrite(folder, me)) return std::nullopt;
    return problem((folder.st_mode & S_IWOTH) != 0 ? PathProblem::Kind::OpenFolder
                                                   : PathProblem::Kind::GroupFolder,
                   where, folder);
  }

  // Rules 4 to 6 for the link `link` in the folder `at`, which name() let
  // by; its text.
  std::optional<PathProblem> follow(const Step& at, const Step& link, const std::string& where,
                                    std::string& text) {
    struct statfs fileSystem {};
    if (fstatfs(at.fd.get(), &fileSystem) != 0) return failed(errno, where);
    if (fileSystem.f_type == PROC_SUPER_MAGIC) {
      return problem(PathProblem::Kind::NotStable, where, link.status);
    }
    const auto flags = static_cast<unsigned long>(fileSystem.f_flags);
    if ((flags & kFlagsValid) != 0 && (flags & kNoSymlinkFollow) != 0) {
      return problem(PathProblem::Kind::NoFollowMount, where, link.status);
    }
    if (++links > kMaxLinks) return failed(ELOOP, where);
    text.assign(PATH_MAX, '\0');
    const ssize_t length = readlinkat(link.fd.get(), "", text.data(), text.size());
    if (length < 0) return failed(errno, where);
    if (static_cast<size_t>(length) == text.size()) return failed(ENAMETOOLONG, where);
    text.resize(static_cast<size_t>(length));
    return std::nullopt;
  }

  const uid_t me = geteuid();
  int links = 0;
  bool workingFolderJudged = false;
};

}  // namespace

std::variant<TrustedPath, PathProblem> walkToFile(const std::string& path) {
  return Walk().toFile(path);
}

std::variant<TrustedPath, PathProblem> walkToName(const std::string& path) {
  return Walk().toName(path);
}

std::string sdkArgument(const std::string& path) {
  return path.starts_with('-') ? "./" + path : path;
}

bool stillLeadsTo(const std::string& folderText, int folder) {
  const FileDescriptor now(
      ::open(folderText.empty() ? "." : folderText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat reached {};
  struct stat held {};
  return now.isOpen() && fstat(now.get(), &reached) == 0 && fstat(folder, &held) == 0 &&
         sameFile(reached, held);
}

}  // namespace dravelin
