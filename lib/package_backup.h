// SPDX-License-Identifier: Apache-2.0
#pragma once

// A copy of a package's bytes, kept while the SDK changes the package, so
// that a change that does not succeed can be undone: a journal, on disk
// before anything changes the package, and checked before it is trusted.
// The copy also marks the package as being signed: while it exists, no
// other sign of the package starts.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/cancellation.h"
#include "lib/copy_record.h"
#include "lib/failures.h"
#include "lib/file_descriptor.h"
#include "lib/file_ops.h"
#include "lib/package_lock.h"
#include "lib/package_place.h"

namespace dravelin {

// Why restore() left the package as it found it.
struct RestoreFailure {
  enum class Kind {
    // The bytes could not be put back; the copy is kept, whole, at copyPath.
    NotPutBack,
    // The copy no longer holds what it recorded; nothing was put back and
    // the copy is left where it was.
    CopyChanged,
  };
  Kind kind;
  // The system's error, or what is wrong with the copy.
  std::string reason;
  std::string copyPath;

  // The line that the failure's message gains.
  std::string note() const;
};

class PackageBackup {
 public:
  // Locks the regular file at `path` and copies its bytes, holes kept, as a
  // reflink where the file system offers one, with a record of their size
  // and SHA-256 (see copy_record.h). The copy is made unnamed, synced, and
  // only then given its fixed name, and that name synced too, so that it is
  // on disk, whole, before the package can change.
  //
  // Links at the end of `path` are followed to the folder that holds the
  // file (see PackagePlace), and the copy gets a fixed name there:
  // ".<name>.dravelin-backup". When that folder cannot take it, or something
  // that is not the tool's has that name, it goes to the signing account's
  // state folder (see stateFolder()) as
  // "<file system id>-<folder inode>-<name>.dravelin-backup". The copy and
  // the package's own file are locked for the life of the object.
  //
  // Throws, leaving the package untouched and no copy behind:
  // - FileFailure "Another sign of this RPM file is in progress" when either
  //   lock, or a copy's, is held;
  // - a NotedFailure of FileFailure "An earlier sign of this RPM file was
  //   interrupted and left a copy of its original bytes" when a copy of the
  //   tool's is found in either place; its note names the copy and says what
  //   to do, by what the copy holds: put it back (it is whole and the package
  //   differs), drop it (the package holds the same bytes), or check both by
  //   hand (it is not whole, or cannot be verified);
  // - FileFailure "Cannot keep a copy of the RPM file..." when no copy can be
  //   made (a full disk, a file-size limit, no folder that takes it, a path
  //   that names no place);
  // - Cancelled, from throwIfCancelled() between chunks of a long copy.
  explicit PackageBackup(const std::string& path,
                         const Cancellation& cancellation = Cancellation::none());
  // Removes the copy, unless restore() left it, and gives up the locks.
  ~PackageBackup();
  PackageBackup(const PackageBackup&) = delete;
  PackageBackup& operator=(const PackageBackup&) = delete;

  // Called between the chunks of a long restore, which cannot be cancelled.
  void setRestoreProgress(std::function<void()> hook) { restoreProgress = std::move(hook); }

  // After a failed or cancelled sign: checks the copy against what it
  // recorded, puts its bytes back from the open copy (see putBack() in
  // package_restore.h) and the user's link, if the path ended in one, and
  // once that is on disk removes the copy. When the bytes cannot go back,
  // the copy stays, whole and synced, under its fixed name, or in the state
  // folder when something else has that name now.
  std::optional<RestoreFailure> restore();

  // After a successful sign: the package as the signer left it at the path
  // (moved to the file that the user's link names, and the link put back,
  // where the signer replaced the link) is synced with its folder, and only
  // then is the copy removed.
  void commit();

  // Removes the copy now and gives up the locks.
  void discard();

  // Where the copy is: beside the package (relative when its path is) or in
  // the state folder.
  const std::string& copyPath() const { return copy; }

 private:
  enum class CopyState { Held, Kept, Removed };
  enum class Publishing { Done, Failed, Taken };

  // One place that may hold the copy.
  struct Location {
    int folder = -1;
    std::string shownFolder;  // "" or ends with "/"
    std::string name;
  };

  // Opens and locks the package and publishes its copy; false when the
  // copy's name was taken meanwhile, or the place names another file by the
  // time both locks are held, so that a new try must begin.
  bool lockAndCopy();
  [[noreturn]] void refuseLeftCopy(const FoundCopy& found, const Location& location) const;
  Publishing publishCopy(const Location& location, int& error);
  // The copy, whole, under a name that is on disk: its own, or a new one.
  std::optional<OsError> keepCopyNamed();
  bool copyStillNamed() const;
  void removeCopy();

  const std::string path;
  PackagePlace place;
  std::string stateFolderPath;
  FileDescriptor stateFolderFd;
  std::optional<OsError> stateFolderError;
  std::string stateName;

  // The package's own file, locked, its state and attributes when copied.
  FileDescriptor package;
  struct stat original {};
  std::vector<ExtendedAttribute> attributes;

  std::string copy;
  FileDescriptor copyFolder;
  std::string copyName;
  FileDescriptor copyFd;
  CopyRecord record;
  CopyState state = CopyState::Removed;
  std::function<void()> restoreProgress;
  std::function<void()> throwIfCancelled;
};

}  // namespace dravelin
