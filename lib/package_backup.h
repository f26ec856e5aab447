// SPDX-License-Identifier: Apache-2.0
#pragma once

// A copy of a package's bytes, kept while the SDK changes the package, so
// that a change that does not succeed can be undone. The copy also marks
// the package as being signed: while it exists, no other sign of the
// package starts.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "lib/failures.h"
#include "lib/file_descriptor.h"

namespace dravelin {

class PackageBackup {
 public:
  // Locks the regular file at `path` and copies its bytes, as a reflink
  // where the file system offers one.
  //
  // Links at the end of `path` are followed to the folder that holds the
  // file (a descriptor's link under /proc is not: it names an open file,
  // not a place), and the copy gets a fixed name there:
  // ".<name>.dravelin-backup". When that folder cannot take it, it goes to
  // $TMPDIR (/tmp when unset) as ".<the folder's absolute path, with % and
  // / written %25 and %2F, and the name>.dravelin-backup". The copy appears
  // under that name whole, and is locked (flock) for the life of the object,
  // as is the package's own file, so that a run through any path naming the
  // package finds one or the other locked, even after a signer has renamed a
  // new file over the package.
  //
  // Throws, leaving the package untouched and no copy behind:
  // - FileFailure "Another sign of this RPM file is in progress" when either
  //   lock is held;
  // - a NotedFailure of FileFailure "An earlier sign of this RPM file was
  //   interrupted and left a copy of its original bytes", whose note names
  //   that copy and says how to put it back or drop it, when an unlocked copy
  //   is found in either place: a run that no handler could end (SIGKILL, a
  //   crash) left it, or a restore that failed;
  // - FileFailure "Cannot keep a copy of the RPM file..." when no copy can be
  //   made (a full disk, a file-size limit, no folder that takes it).
  explicit PackageBackup(const std::string& path);
  // Removes the copy, unless restore() failed and it is the only one left.
  ~PackageBackup();
  PackageBackup(const PackageBackup&) = delete;
  PackageBackup& operator=(const PackageBackup&) = delete;

  // Puts the copied bytes back, never writing into any file but the one that
  // was copied:
  // - when the place still names that file, the bytes are written into it
  //   (cut to the copied size and flushed to disk), unless it holds them
  //   already;
  // - when something else is there now (a file renamed over it, a link, a
  //   FIFO) or nothing, it is replaced: by the original file, with the bytes
  //   written back, if a hard link still keeps it; else by a new file that
  //   holds them.
  // Either way the file then gets back its mode, owner, group and
  // modification time, as far as the tool may set them. Returns the
  // system's error when the bytes could not be put back; the copy is then
  // kept for good.
  std::optional<OsError> restore();

  // Removes the copy now and gives up the locks.
  void discard();

  // Where the copy is: beside the package (relative when its path is) or in
  // the temporary folder.
  const std::string& copyPath() const { return copy; }

 private:
  enum class CopyState { Held, Kept, Removed };

  // One folder that may take the copy.
  struct Location {
    int folder = -1;  // -1 when it cannot be opened; then `error` says why
    int error = 0;
    std::string shownFolder;  // "" or ends with "/"
    std::string name;         // the copy's fixed name in it
  };
  enum class Publishing { Done, Failed, Taken };

  // Follows the links at the end of `path`; returns 0 or the error.
  int findPlace();
  // Opens and locks the package and publishes its copy; false when the
  // copy's name was taken meanwhile, or the place names another file by the
  // time both locks are held, so that a new try must begin.
  bool lockAndCopy(const Location (&locations)[2]);
  void refuseIfCopyExists(const Location& location) const;
  Publishing publishCopy(const Location& location, bool besidePackage, int& error);
  std::optional<OsError> putBack();
  std::optional<OsError> writeBytesBack();
  std::optional<OsError> replaceWithOriginal();
  std::optional<OsError> replaceWithNewFile();
  void setMetadata(int fd) const;
  bool holdsCopy(int fd) const;

  const std::string path;
  // The folder that holds the package and its name there.
  FileDescriptor placeFolder;
  std::string shownPlaceFolder;
  std::string placeName;
  bool followAtPlace = false;
  // The package's own file, locked, and its state when it was copied.
  FileDescriptor package;
  struct stat original {};

  std::string copy;
  FileDescriptor copyFolder;
  std::string copyName;
  bool copyBesidePackage = false;
  // False once the copy has been renamed over the package.
  bool copyNamed = true;
  FileDescriptor copyFd;
  off_t size = 0;
  CopyState state = CopyState::Removed;
};

}  // namespace dravelin
