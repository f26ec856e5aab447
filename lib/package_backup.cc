// SPDX-License-Identifier: Apache-2.0
#include "lib/package_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "lib/cancellation.h"
#include "lib/package_restore.h"
#include "lib/sha256.h"
#include "lib/shell_word.h"

namespace dravelin {

namespace {

constexpr const char* kCannotCopy = "Cannot keep a copy of the RPM file";
constexpr const char* kInProgress = "Another sign of this RPM file is in progress";
constexpr const char* kLeftBehind =
    "An earlier sign of this RPM file was interrupted and left a copy of its original bytes";
// Tries to lock a package that keeps being replaced meanwhile.
constexpr int kLockTries = 8;

std::string withSlash(const std::string& folder) {
  return folder.empty() || folder.ends_with('/') ? folder : folder + "/";
}

}  // namespace

std::string RestoreFailure::note() const {
  const std::string copyWord = shellWord(copyPath);
  if (kind == Kind::NotPutBack) {
    return "The package's original bytes could not be put back (" + reason + ") and are kept in " +
           copyWord;
  }
  return "The package's original bytes were not put back: the copy kept in " + copyWord +
         " no longer holds them (it " + reason + "); the package and the copy are left as they are";
}

PackageBackup::PackageBackup(const std::string& path, const Cancellation& cancellation)
    : path(path), throwIfCancelled([&cancellation] { cancellation.throwIfCancelled(); }) {
  std::optional<OsError> error;
  place = PackagePlace::resolve(path, error);
  if (error) throw FileFailure(kCannotCopy, path, error);
  struct stat folderStatus {};
  if (fstat(place.folder.get(), &folderStatus) != 0) {
    throw FileFailure(kCannotCopy, path, OsError::fromErrno(errno));
  }
  stateFolderPath = stateFolder();
  stateName = copyNameInStateFolder(fileSystemId(place.folder.get()),
                                    static_cast<uint64_t>(folderStatus.st_ino), place.name);
  for (int tries = 0; tries < kLockTries; ++tries) {
    if (lockAndCopy()) return;
  }
  throw FileFailure(kInProgress, path);
}

PackageBackup::~PackageBackup() { discard(); }

bool PackageBackup::lockAndCopy() {
  // O_NONBLOCK: whatever has taken the package's place, opening it must not
  // wait, as it would for a FIFO without a writer.
  const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  package = FileDescriptor(openat(place.folder.get(), place.name.c_str(), O_RDWR | flags));
  // A package the user may not write can still be copied, and a run that
  // fails before changing it leaves nothing to put back.
  if (!package.isOpen()) {
    package = FileDescriptor(openat(place.folder.get(), place.name.c_str(), O_RDONLY | flags));
  }
  if (!package.isOpen() || fstat(package.get(), &original) != 0) {
    throw FileFailure(kCannotCopy, path, OsError::fromErrno(errno));
  }
  if (!S_ISREG(original.st_mode)) {
    throw FileFailure(kCannotCopy, path, OsError{"Not a regular file", std::nullopt});
  }
  if (!lockForThisRun(package.get())) throw FileFailure(kInProgress, path);
  attributes = extendedAttributes(package.get());

  // Both places are looked at for a copy that an earlier run left.
  const Location beside{place.folder.get(), place.shownFolder, copyNameBeside(place.name)};
  stateFolderFd = openStateFolder(stateFolderPath, Creation::None, stateFolderError);
  const Location inState{stateFolderFd.get(), withSlash(stateFolderPath), stateName};
  const FoundCopy atBeside = examineCopyName(beside.folder, beside.name, throwIfCancelled);
  const FoundCopy atState = stateFolderFd.isOpen()
                                ? examineCopyName(inState.folder, inState.name, throwIfCancelled)
                                : FoundCopy{};
  for (const auto& [found, location] :
       {std::pair{&atBeside, &beside}, std::pair{&atState, &inState}}) {
    if (found->kind == FoundCopy::Kind::InProgress) throw FileFailure(kInProgress, path);
    if (found->kind == FoundCopy::Kind::Whole || found->kind == FoundCopy::Kind::NotWhole) {
      refuseLeftCopy(*found, *location);
    }
  }

  // Beside the package, unless something that is not the tool's has the
  // name there; else in the state folder.
  int error = EEXIST;
  Publishing result = Publishing::Failed;
  if (atBeside.kind == FoundCopy::Kind::Nothing) result = publishCopy(beside, error);
  if (result == Publishing::Failed) {
    if (!stateFolderFd.isOpen()) {
      stateFolderFd = openStateFolder(stateFolderPath, Creation::Missing, stateFolderError);
    }
    Location state = inState;
    state.folder = stateFolderFd.get();
    if (!stateFolderFd.isOpen()) {
      error = 0;
    } else if (atState.kind == FoundCopy::Kind::Nothing) {
      result = publishCopy(state, error);
    } else {
      error = EEXIST;
    }
  }
  if (result == Publishing::Taken) return false;
  if (result == Publishing::Failed) {
    // Appended, not kCannotCopy + ...: g++ 12 at -O3 warns falsely
    // (-Wrestrict) on a literal added in front of a temporary string.
    std::string message = kCannotCopy;
    message += " in its folder or in ";
    message += stateFolderPath.empty() ? "~/.local/state/dravelin" : stateFolderPath;
    throw FileFailure(
        message, path,
        error != 0 ? OsError::fromErrno(error) : stateFolderError.value_or(OsError{}));
  }
  // Replaced between opening and locking: the copy is of a file that is no
  // longer the package.
  struct stat now {};
  if (fstatat(place.folder.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(now, original)) {
    discard();
    return false;
  }
  return true;
}

void PackageBackup::refuseLeftCopy(const FoundCopy& found, const Location& location) const {
  const std::string copyWord = shellWord(location.shownFolder + location.name);
  std::string note;
  if (found.kind == FoundCopy::Kind::NotWhole) {
    note = "The copy is " + copyWord + ", but it " + found.problem +
           ", so it may not hold the package's original bytes. Neither put it back nor sign the "
           "package until both are checked; they are left as they are";
  } else if (holdsCopiedBytes(package.get(), found.record, throwIfCancelled)) {
    note = "The copy is " + copyWord +
           " and holds the same bytes as the package: the earlier sign changed nothing. Drop it "
           "with: rm -- " +
           copyWord;
  } else {
    note = "The copy is " + copyWord + ". Put it back with: cp -- " + copyWord + " " +
           shellWord(path) + " && rm -- " + copyWord +
           "; or, if the package is sound, drop it with: rm -- " + copyWord;
  }
  throw NotedFailure(FileFailure(kLeftBehind, path), note);
}

PackageBackup::Publishing PackageBackup::publishCopy(const Location& location, int& error) {
  NewFile file = NewFile::create(location.folder, namePart(place.name), error);
  if (!file.isOpen()) return Publishing::Failed;
  // Whatever the umask: only the tool's own copies have mode 0600.
  if (fchmod(file.fd(), 0600) != 0) error = errno;
  // Locked before it has its name, so that it is never seen unlocked while
  // this run lives.
  (void)lockForThisRun(file.fd());
  Sha256 hash;
  off_t copied = 0;
  if (error == 0) error = copyFileData(package.get(), file.fd(), copied, &hash, throwIfCancelled);
  if (error == 0) {
    record = CopyRecord{copied, hash.finish()};
    // Put back by hand, it keeps the package's time.
    const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
    (void)futimens(file.fd(), times);
    // Where the file system keeps no record, the run still checks the copy
    // against the one it holds; only a copy it leaves cannot be checked.
    (void)writeCopyRecord(file.fd(), record);
    error = syncFile(file.fd());
  }
  if (error == 0) error = file.publish(location.name);
  if (error == EEXIST) return Publishing::Taken;
  if (error == 0) {
    error = syncFolder(location.folder, file.fd());
    if (error != 0) (void)unlinkat(location.folder, location.name.c_str(), 0);
  }
  if (error != 0) return Publishing::Failed;
  copy = location.shownFolder + location.name;
  copyFolder = FileDescriptor(fcntl(location.folder, F_DUPFD_CLOEXEC, 0));
  copyName = location.name;
  copyFd = file.release();
  state = CopyState::Held;
  return Publishing::Done;
}

std::optional<RestoreFailure> PackageBackup::restore() {
  if (state != CopyState::Held) return std::nullopt;
  // Kept until the bytes are back, so that nothing thrown on the way can
  // take the copy with it.
  state = CopyState::Kept;
  const Progress between = [this] {
    if (restoreProgress) restoreProgress();
  };
  if (std::optional<std::string> problem = mismatchWith(copyFd.get(), record, between)) {
    return RestoreFailure{RestoreFailure::Kind::CopyChanged, *problem, copy};
  }
  std::optional<OsError> error = putBack(
      {place.folder.get(), place.name, package.get(), original, attributes, copyFd.get(), record},
      between);
  // The bytes are back whether or not the link can be: what has taken its
  // place (a folder) is the signer's doing.
  if (place.link) (void)putLinkBack(*place.link);
  if (error) {
    // From now on the only sound copy: whole and on disk, under a name,
    // before anyone is told of it.
    (void)keepCopyNamed();
    return RestoreFailure{RestoreFailure::Kind::NotPutBack, error->textForm(), copy};
  }
  state = CopyState::Held;
  removeCopy();
  return std::nullopt;
}

void PackageBackup::commit() {
  if (state != CopyState::Held) return;
  if (place.link) moveSignedFileThroughLink(*place.link, place.folder.get(), place.name);
  // What the signer left is on disk before the copy goes; where that cannot
  // be made sure of, the copy stays for the next sign to find.
  if (syncFileAt(place.folder.get(), place.name) != 0 ||
      syncFolder(place.folder.get(), package.get()) != 0) {
    state = CopyState::Kept;
    return;
  }
  removeCopy();
}

void PackageBackup::discard() {
  if (state == CopyState::Held) removeCopy();
}

bool PackageBackup::copyStillNamed() const {
  struct stat named {};
  struct stat held {};
  return fstatat(copyFolder.get(), copyName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(copyFd.get(), &held) == 0 && sameFile(named, held);
}

void PackageBackup::removeCopy() {
  // Only the tool's own copy: whatever has its name by now is left alone.
  // A copy that cannot be removed is a stray file, not a failed signing.
  if (copyStillNamed() && unlinkat(copyFolder.get(), copyName.c_str(), 0) == 0) {
    (void)syncFolder(copyFolder.get(), copyFd.get());
  }
  // The locks go only now, with the copy's name gone.
  copyFd.close();
  copyFolder.close();
  package.close();
  state = CopyState::Removed;
}

std::optional<OsError> PackageBackup::keepCopyNamed() {
  if (copyStillNamed()) {
    if (const int error = syncFile(copyFd.get())) return OsError::fromErrno(error);
    return std::nullopt;
  }
  // Its name is gone or taken: the copy is named again there, or else in the
  // state folder.
  if (!stateFolderFd.isOpen()) {
    stateFolderFd = openStateFolder(stateFolderPath, Creation::Missing, stateFolderError);
  }
  const std::string shownCopyFolder = copy.substr(0, copy.size() - copyName.size());
  const Location places[] = {{copyFolder.get(), shownCopyFolder, copyName},
                             {stateFolderFd.get(), withSlash(stateFolderPath), stateName}};
  int error = 0;
  for (const Location& location : places) {
    if (location.folder < 0) continue;
    struct stat held {};
    error = fstat(copyFd.get(), &held) != 0 ? errno : 0;
    // A file that has had a name cannot be linked again once it has none:
    // a new file takes its bytes.
    if (error == 0 && held.st_nlink > 0)
      error = linkOpenFile(copyFd.get(), location.folder, location.name);
    if (error == 0 && held.st_nlink == 0) {
      NewFile file = NewFile::create(location.folder, namePart(place.name), error);
      Sha256 hash;
      off_t copied = 0;
      if (error == 0) error = copyFileData(copyFd.get(), file.fd(), copied, &hash, {}, record.size);
      if (error == 0 && CopyRecord{copied, hash.finish()} != record) error = EIO;
      if (error == 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, original.st_mtim};
        (void)futimens(file.fd(), times);
        (void)writeCopyRecord(file.fd(), record);
        error = syncFile(file.fd());
      }
      if (error == 0) error = file.publish(location.name);
      if (error == 0) copyFd = file.release();
    }
    if (error == 0) error = syncFile(copyFd.get());
    if (error == 0) error = syncFolder(location.folder, copyFd.get());
    if (error == 0) {
      copy = location.shownFolder + location.name;
      copyFolder = FileDescriptor(fcntl(location.folder, F_DUPFD_CLOEXEC, 0));
      copyName = location.name;
      return std::nullopt;
    }
  }
  return OsError::fromErrno(error);
}

}  // namespace dravelin
