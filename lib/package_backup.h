// SPDX-License-Identifier: Apache-2.0
#pragma once

// A copy of a package's bytes, kept while the SDK changes the package in
// place, so that a change that does not succeed can be undone in the same
// file.

#include <sys/types.h>

#include <optional>
#include <string>

#include "lib/failures.h"
#include "lib/file_descriptor.h"

namespace dravelin {

class PackageBackup {
 public:
  // Copies the bytes of the regular file at `path`, as a reflink where the
  // file system offers one, into a new hidden file beside it
  // (".<name>.dravelin-XXXXXX"), or into $TMPDIR (/tmp when unset) when its
  // folder cannot take one. Throws FileFailure naming `path` when no copy
  // can be made; the file is then untouched.
  explicit PackageBackup(const std::string& path);
  // Removes the copy, unless restore() failed and it is the only one left.
  ~PackageBackup();
  PackageBackup(const PackageBackup&) = delete;
  PackageBackup& operator=(const PackageBackup&) = delete;

  // Puts the copied bytes back into the file that `path` names now: written
  // into it (same inode, owner and mode), cut to the copied size and flushed
  // to disk. A file that still holds exactly those bytes is left alone, even
  // when it could not be written. Returns the system's error when the bytes
  // could not be put back; the copy is then kept for good.
  std::optional<OsError> restore();

  // Removes the copy now.
  void discard();

  // Where the copy is: beside the package (relative when its path is) or in
  // the temporary folder.
  const std::string& copyPath() const { return copy; }

 private:
  enum class CopyState { Held, Kept, Removed };

  // Makes the copy from a file made from `pattern` (mkstemp's XXXXXX last).
  // Returns 0 or the error that stopped it, leaving no file behind.
  int copyInto(std::string pattern, int package);
  std::optional<OsError> putBack() const;
  bool holdsCopy(int package) const;

  const std::string path;
  std::string copy;
  FileDescriptor copyFd;
  off_t size = 0;
  CopyState state = CopyState::Removed;
};

}  // namespace dravelin
