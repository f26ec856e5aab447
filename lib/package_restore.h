// SPDX-License-Identifier: Apache-2.0
#pragma once

// Putting a package's original bytes back from the copy that the tool holds
// open, never from whatever has the copy's name by then, and never writing
// into any file but the one that was copied.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/copy_record.h"
#include "lib/failures.h"
#include "lib/file_ops.h"
#include "lib/package_place.h"

namespace dravelin {

// The package as it was when it was copied, and its copy.
struct OriginalPackage {
  int folder;               // the folder that holds it
  const std::string& name;  // its name there
  int file;                 // its own file, open
  const struct stat& status;
  const std::vector<ExtendedAttribute>& attributes;
  int copy;  // the copy, open; it holds what `record` says
  const CopyRecord& record;
};

// Puts the bytes back, and syncs what changed (the file, and its folder
// where a name changed):
// - when the place still names the package's file, the bytes are written
//   into it, unless it holds them already;
// - when something else is there now (a file renamed over it, a link, a
//   FIFO) or nothing, it is replaced: by the original file, with the bytes
//   written back, if a hard link still keeps it; else by a new file that
//   holds them.
// Either way the file then gets back its owner, group, extended attributes,
// mode and modification time, as far as the tool may set them. Returns the
// system's error when the bytes could not be put back.
std::optional<OsError> putBack(const OriginalPackage& package, const Progress& between);

// Whether `fd` holds the copied bytes, and no more.
bool holdsCopiedBytes(int fd, const CopyRecord& record, const Progress& between);

// Makes the user's link a link again, with its text, where something else
// (a file that a signer renamed over it) or nothing has its name now.
std::optional<OsError> putLinkBack(const UserLink& link);

// After a successful sign through the user's link: when the signer renamed a
// new file over the link, that file takes the place of the file the link
// names (its bytes are copied there across file systems), and the link comes
// back. Anything else in the link's place is left as the signer left it.
void moveSignedFileThroughLink(const UserLink& link, int folder, const std::string& name);

}  // namespace dravelin
