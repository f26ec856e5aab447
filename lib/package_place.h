// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where a package lives and where its copy goes.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/failures.h"
#include "lib/file_descriptor.h"

namespace dravelin {

// The user's own last entry of the package's path, when it is a symbolic
// link: a signer that renames a new file over the path replaces the link, so
// the link is put back afterwards.
struct UserLink {
  FileDescriptor folder;  // O_PATH
  std::string name;
  std::string text;
};

struct PackagePlace {
  // The folder that holds the package's file (O_PATH), how the user's path
  // spells it ("" or ending with "/"), and the file's name there.
  FileDescriptor folder;
  std::string shownFolder;
  std::string name;
  std::optional<UserLink> link;

  // Follows the links at the end of `path` to the folder that holds the
  // file. A descriptor's link under /proc (/dev/stdin, /proc/<pid>/fd/N)
  // names an open file, not a place: it is followed only to the path that
  // it shows, when that path names the very same file; else the package has
  // no place and `error` says so.
  static PackagePlace resolve(const std::string& path, std::optional<OsError>& error);
};

// `name` whole when short enough to take a prefix and a suffix within the
// 255 bytes of a file name; else its first bytes and a hash of the whole.
std::string namePart(const std::string& name);

// The copy's name beside the package: ".<name>.dravelin-backup".
std::string copyNameBeside(const std::string& name);

// The copy's name in the state folder, which follows the package's file
// whatever path names it: "<file system id>-<folder inode>-<name>.dravelin-backup",
// the id in hexadecimal and the inode in decimal, as `stat -f -c %i` and
// `stat -c %i` show them.
std::string copyNameInStateFolder(uint64_t fileSystem, uint64_t folderInode,
                                  const std::string& name);

// The id of the file system that holds `fd` (statfs's f_fsid, the same
// through a bind mount), or its device number where it tells none.
uint64_t fileSystemId(int fd);

// The signing account's private folder for copies that cannot go beside the
// package: $XDG_STATE_HOME/dravelin when that is an absolute path, else
// $HOME/.local/state/dravelin when HOME is one, else the same under
// `accountHome`, the home of the account's passwd entry. "" when none is
// known. The arguments may be null.
std::string stateFolderFor(const char* xdgStateHome, const char* home, const char* accountHome);
// The same for this process.
std::string stateFolder();

// Opens the state folder `path` (O_PATH). With Creation::Missing, the
// folders on the way that do not exist are made, mode 0700. It is used only
// when it is a folder of the effective user that no group or other account
// may use; else `error` says why not.
enum class Creation { None, Missing };
FileDescriptor openStateFolder(const std::string& path, Creation creation,
                               std::optional<OsError>& error);

}  // namespace dravelin
