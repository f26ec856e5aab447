// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where the package's path leads, walked step by step as the kernel walks
// it, and whether an account other than the caller and root could change
// where it leads while the SDK works through it. A sign through such a path
// could be turned to another file: one the caller may write and that
// account may not.
//
// The rules, each with the one it follows:
//
// 1. Every folder the walk enters belongs to the caller or to root; for a
//    relative path the working folder and each of its ancestors count too,
//    as an SDK that maps paths may see them whole (git's safe.directory).
// 2. No folder is writable by every account unless it is sticky, and none
//    is writable by its group while that group holds an account other than
//    the caller and root, as its primary group or a supplementary one,
//    unless it is sticky (OpenSSH's StrictModes, with Debian's rule for a
//    user's private group).
// 3. In a sticky folder that another account may write, every name the
//    walk takes belongs to the caller or root: only they can rename or
//    remove it there.
// 4. A link is followed only where the kernel follows it with
//    fs.protected_symlinks=1 on a mount without nosymfollow, whatever this
//    machine has set: on such a mount no link is followed, and in a sticky
//    folder that every account may write only a link of the caller or of
//    the folder's owner.
// 5. A link under /proc names a process's open file, not a place: never
//    followed.
// 6. At most 40 links are followed in all, as the kernel follows in one
//    path.
//
// The walk changes nothing; what it finds comes back as data.

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

#include "lib/failures.h"
#include "lib/file_descriptor.h"

namespace dravelin {

// A file that is not a link, and how the kernel is to reach it.
struct TrustedPath {
  // The folder that holds the file, opened with O_PATH.
  FileDescriptor folder;
  // The path's folder part once every link at its end is followed, as the
  // link texts spell it: "" or ending in "/".
  std::string folderText;
  // The file's name in that folder.
  std::string name;
};

// Why a path is not followed.
struct PathProblem {
  enum class Kind {
    Failed,           // a call failed: `error`
    NotStable,        // it goes through a link under /proc (rule 5)
    OthersFolder,     // a folder of another account, `owner` (rule 1)
    OpenFolder,       // a folder every account may write, not sticky (rule 2)
    GroupFolder,      // a folder its group `group` may write, which holds another account (rule 2)
    OthersName,       // a name of another account, `owner`, in a sticky folder (rule 3)
    LinkNotFollowed,  // a link of `owner` that the kernel's link protection refuses (rule 4)
    NoFollowMount,    // a link on a mount that follows none (rule 4)
  };
  Kind kind = Kind::Failed;
  // The folder, name or link, as the walk spells it.
  std::string where;
  uid_t owner = 0;
  gid_t group = 0;
  std::optional<OsError> error;
};

// Follows `path` to a file that is not a link, keeping every rule above on
// the way: the folders and links of the path itself, of every link text at
// its end (joined to its link's folder as it is, never normalised), and of
// the text that comes out, which the kernel then walks for the SDK.
std::variant<TrustedPath, PathProblem> walkToFile(const std::string& path);

// Follows the folder part of `path` the same way, and takes its last name
// as it is, a link or not.
std::variant<TrustedPath, PathProblem> walkToName(const std::string& path);

// `path` as the SDK's programs are given it: "./" in front where it starts
// with "-", so that none of them reads it as an option.
std::string sdkArgument(const std::string& path);

// Whether `folderText` (as in TrustedPath) still leads, as the kernel
// resolves it, to `folder`.
bool stillLeadsTo(const std::string& folderText, int folder);

}  // namespace dravelin
