// SPDX-License-Identifier: Apache-2.0
#pragma once

// The copy a sign keeps of the package's bytes beside its file while the
// SDK changes the package, so that a change that does not succeed can be
// undone: a rollback journal. It touches nothing but the package's own file
// and the two names beside it that belong to the package: the copy,
// ".<name>.dravelin-backup", and the hidden name a file has until it is
// whole, ".<name>.dravelin-new". Outcomes come back as data; the words a
// user reads are the command's.
//
// The rules, each with the function that keeps it and a test that fails
// without it (crash_points is tests/crash_point_check.sh):
//
//  1. A file gets its name only once it is whole and synced, and its folder
//     is synced after: the copy before the first SDK program starts, a
//     restore's new file before it is renamed over the path.
//     makeWhole(); crash_points (its sync-order rules 1 and 2).
//  2. The package, marked with the copy's path, is synced before the first
//     SDK program starts. claimTheFile(); crash_points (rule 3).
//  3. The copy is checked against its record (size, SHA-256) before its
//     bytes go back; a copy that does not check out is not put back.
//     restore(); PackageCopyTest.ACopyThatChangedIsNotPutBack.
//  4. The bytes go back only into the file that was copied, or into a new
//     file renamed over whatever has the path: never through a link, into
//     a folder, or into a file put there meanwhile. restore();
//     PackageCopyTest.RestoreReplacesWhatTookThePackagesPlace.
//  5. The package is synced after a restore even when it held the bytes
//     already, and its folder, before the copy goes. restoreInPlace();
//     crash_points (rule 4, its "fails unchanged" sign).
//  6. After a success the copy is marked done, and that synced, before it
//     is removed; its folder is synced once it is gone, before the tool
//     says anything. finish(), removeCopy(); crash_points (rules 4, 5).
//  7. A file at the copy's or the hidden name is the tool's only when it is
//     a regular file of this account, mode 0600, with one link, and this
//     sign holds its lock and the name still names it: a file another sign
//     has just made and is about to lock is never taken for a killed
//     sign's. judge(), makeWhole(); SignRecoveryTest.TwoSignsMeetingAtAnyCallKeepApart,
//     SignRecoveryTest.AnotherAccountsFileIsNeverTheTools.
//  8. Two signs through two folders stay apart by the mark, which is
//     created and never replaced, naming a copy its sign holds locked.
//     claimTheFile(); PackageCopyTest.OnlyOneCopyClaimsTheFile.
//  9. A left copy is offered back only to the package its record names
//     (beside it) or whose inode it records (through the mark).
//     whatIsLeft(), lookWhereTheMarkPoints();
//     SignRecoveryTest.ALeftCopyIsOfferedOnlyToThePackageItsRecordNames.
// 10. Nothing is locked on the package, which is held open for reading
//     only, and for writing only while it is put back, so that a signer
//     may lock it and writers() sees only other programs' descriptors.
//     keep(), openForWriting(); SignRecoveryTest.ASignerThatLocksThePackageSigns.
// 11. A restored file gets back the package's owner, extended attributes
//     (never the mark), mode and modification time to the nanosecond, as
//     far as the tool may set them. setMetadata(), attributesOf();
//     SignRecoveryTest.ExtendedAttributesComeBackAfterARenameOver,
//     SignRecoveryTest.AFailedOrCancelledSignKeepsThePackagesTime.
//
// Its states, and what moves it from one to the next:
//
//   begin() --(refused)--> no copy: nothing changed
//      |
//      v
//    Held --restore()--> Kept --(bytes back)--> Ended: the copy is gone
//      |                   \--(not back)-----> Kept: the copy stays, named
//      +--finish()--> Ended: the copy is gone, or stays marked done
//      +--(destroyed while Held)--> restore()
//
// Only Held restores or finishes; a Kept one keeps its copy whatever
// happens after, for the next sign or the user to find.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/failures.h"
#include "lib/file_descriptor.h"
#include "lib/trusted_path.h"

namespace dravelin {

// Called between the chunks of a long copy or check; it may throw to stop.
using Progress = std::function<void()>;

// What a check of a copy against its record found.
struct CopyCheck {
  enum class Kind {
    Whole,
    NoRecord,          // it carries none
    NoRecordKept,      // its file system keeps no user extended attributes
    RecordUnreadable,  // `error` says why
    RecordForeign,     // not of the tool's form
    Unreadable,        // its bytes cannot be read: `error`
    OtherSize,         // `size` bytes, not the `recorded`
    OtherHash,
  };
  Kind kind = Kind::Whole;
  off_t size = 0;
  off_t recorded = 0;
  std::optional<OsError> error;
};

// Why a sign cannot start. Nothing has changed when it is given.
struct Refusal {
  enum class Kind {
    // The package cannot be opened for writing (`error`), or is no regular
    // file (no `error`).
    CannotWrite,
    // No copy can be made beside it: `error`.
    CannotCopy,
    // Another sign holds the package or its copy.
    InProgress,
    // Something that is not this account's copy has the copy's name, or
    // the hidden name: `found` is what is there, at `copyPath`.
    NameTaken,
    // A copy of the tool's, of another file named `recordedName`, has the
    // copy's name, at `copyPath`.
    OtherFilesCopy,
    // An interrupted sign left a copy of this file at `copyPath`.
    LeftCopy,
  };
  // What a left copy holds.
  enum class Left {
    Differs,   // the original bytes, whole; the package holds others
    Same,      // the package holds the same bytes
    NotWhole,  // `check` says what is wrong
    Done,      // its sign succeeded but could not remove it
  };
  Kind kind = Kind::CannotCopy;
  std::optional<OsError> error;
  // The file the path names, once it is known; and what the kind names.
  std::string filePath;
  std::string copyPath;
  struct stat found {};
  Left left = Left::Differs;
  CopyCheck check;
  // For a left copy: the package's mode when it was made, and whether the
  // file at the path is another than the one it was made of.
  mode_t mode = 0;
  bool replaced = false;
  std::string recordedName;
};

// How a restore ended.
struct Restored {
  enum class Kind {
    PutBack,
    // The bytes could not go back (`error`); the copy holds them, whole, at
    // `copyPath`, unless `keptError` says why it could not be kept.
    NotPutBack,
    // The copy no longer holds what it recorded (`check`); nothing was put
    // back, and both files are left as they are.
    CopyChanged,
  };
  Kind kind = Kind::PutBack;
  std::optional<OsError> error;
  std::optional<OsError> keptError;
  CopyCheck check;
  // When the bytes could not go back: what has the package's path now, if
  // anything.
  std::optional<struct stat> atPath;
};

// What a successful sign left at the package's path, when it is not a
// signed file on disk.
struct NotSigned {
  // Nothing, or no regular file (`found` is what), or its sync failed.
  enum class Kind { Nothing, NotAFile, NotSynced };
  Kind kind;
  struct stat found {};
  std::optional<OsError> error;
};

// Whether a process still has the package's file open for writing.
struct Writers {
  enum class Kind {
    None,
    Some,
    // The kernel gives this account no lease on the file (another
    // account's file, a network file system): `error`.
    Unknown,
  };
  Kind kind = Kind::None;
  std::optional<OsError> error;
};

class PackageCopy {
 public:
  // Works on the file `path` names from then on: checks that it may write
  // it and opens it for reading, looks for what an earlier sign left
  // (beside it and where its mark points), and writes the copy: 0600 and
  // locked, whole and synced, then named, its folder synced; then claims
  // the file with the mark, synced. The kept copy, or why the sign cannot
  // start, with the package as it was; what `between` throws passes
  // through.
  static std::variant<std::unique_ptr<PackageCopy>, Refusal> begin(TrustedPath path,
                                                                   const Progress& between);
  // A copy neither put back nor committed is put back.
  ~PackageCopy();
  PackageCopy(const PackageCopy&) = delete;
  PackageCopy& operator=(const PackageCopy&) = delete;

  // The path of the file the link names, as the SDK is to be given it:
  // "./" in front where it starts with "-".
  const std::string& filePath() const { return file; }
  // The copy, in the same spelling.
  const std::string& copyPath() const { return copy; }
  // The folder the file is in, open, and as the path spells it.
  int folder() const { return place.folder.get(); }
  const std::string& folderText() const { return place.folderText; }
  // The package's mode when the sign began.
  mode_t originalMode() const { return original.st_mode & 07777; }
  // The package's file.
  dev_t device() const { return original.st_dev; }
  ino_t inode() const { return original.st_ino; }

  // Whether any process still has the package's file open for writing, as
  // the kernel tells through a read lease (F_SETLEASE), which it grants
  // only while no descriptor is open for writing. The copy holds the
  // file open for reading only, and for writing only while it restores.
  Writers writers();

  // After a failed or cancelled sign: checks the copy, puts its bytes back
  // into the package's file, or a new file renamed over whatever is at the
  // path, syncs, removes the mark and then the copy.
  Restored restore(const Progress& between);

  // After both SDK runs succeeded: a regular file must be at the path; it
  // and its folder are synced. Nothing when that holds.
  std::optional<NotSigned> checkSigned();
  // Then: the copy is marked done, synced, and removed, and its folder
  // synced. The error when it could not be removed.
  std::optional<OsError> finish();

 private:
  enum class State { Held, Kept, Ended };
  explicit PackageCopy(TrustedPath path);
  std::optional<Refusal> keep(const Progress& between);
  std::optional<Refusal> openThePackage();
  std::optional<Refusal> lookBesideThePackage(const Progress& between);
  std::optional<Refusal> makeTheCopy(const Progress& between);
  Refusal whatIsLeft(int found, bool beside, const Progress& between);
  std::optional<Refusal> lookWhereTheMarkPoints(const Progress& between);
  std::optional<Refusal> claimTheFile(const Progress& between);
  void dropTheMark();
  int restoreInPlace(const Progress& between);
  FileDescriptor openForWriting() const;
  std::optional<OsError> keepCopyNamed();
  std::optional<OsError> removeCopy();

  TrustedPath place;
  std::string file;
  std::string copy;
  std::string copyName;
  std::string hiddenName;
  FileDescriptor package;  // read-only
  struct stat original {};
  std::vector<std::pair<std::string, std::string>> attributes;
  FileDescriptor copyFd;
  std::string mark;    // the copy's absolute path, once the file carries it
  std::string record;  // as made, not done
  State state = State::Ended;
};

}  // namespace dravelin
