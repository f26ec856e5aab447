// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/sign_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <variant>

#include "lib/cancellation.h"
#include "lib/failures.h"
#include "lib/file_system.h"
#include "lib/messages.h"
#include "lib/output.h"
#include "lib/package_copy.h"
#include "lib/shell_word.h"
#include "lib/tavrin_psdk.h"
#include "lib/trusted_path.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

namespace m = messages;

// False when `program` is no regular file that the tool may execute: the
// run then fails to start and cannot change the package, so it is reported
// at once, without a copy made first.
bool mayStart(const std::string& program) {
  struct stat status {};
  return stat(program.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) == 0;
}

// Shell words for the commands of a note; whether one needs bash or zsh.
struct Words {
  bool dollarQuoted = false;
  std::string operator()(const std::string& path) {
    std::string word = shellWord(path);
    dollarQuoted |= word.starts_with("$'");
    return word;
  }
  std::string forShells() const { return dollarQuoted ? m::kForBashOrZsh : ""; }
};

// What is wrong with a copy, in words that follow "it".
std::string problemOf(const CopyCheck& check) {
  switch (check.kind) {
    case CopyCheck::Kind::Whole:
      return m::kCopyWhole;
    case CopyCheck::Kind::NoRecord:
      return m::kCopyNoRecord;
    case CopyCheck::Kind::NoRecordKept:
      return m::kCopyNoRecordKept;
    case CopyCheck::Kind::RecordUnreadable:
      return concat({m::kCopyRecordUnreadable, check.error.value_or(OsError{}).textForm(), ")"});
    case CopyCheck::Kind::RecordForeign:
      return m::kCopyRecordForeign;
    case CopyCheck::Kind::Unreadable:
      return concat({m::kCopyUnreadable, check.error.value_or(OsError{}).textForm(), ")"});
    case CopyCheck::Kind::OtherSize:
      return concat({m::kCopyHolds, std::to_string(check.size), m::kCopyBytesNotThe,
                     std::to_string(check.recorded), m::kCopyItRecorded});
    case CopyCheck::Kind::OtherHash:
      return m::kCopyOtherHash;
  }
  return "";
}

// What a thing that is not a regular file is.
std::string kindOf(const struct stat& found) {
  if (S_ISDIR(found.st_mode)) return m::kAFolder;
  if (S_ISLNK(found.st_mode)) return m::kASymbolicLink;
  if (S_ISFIFO(found.st_mode)) return m::kAFifo;
  return m::kASpecialFile;
}

// A mode as chmod takes it: four octal digits.
std::string octal(mode_t bits) {
  constexpr int kOctal = 8;
  std::string mode;
  for (bits &= 07777; bits != 0 || mode.size() < 4; bits /= kOctal) {
    mode.insert(mode.begin(), static_cast<char>('0' + bits % kOctal));
  }
  return mode;
}

// What has a name that the copy needs.
std::string whatIs(const struct stat& found) {
  if (!S_ISREG(found.st_mode)) return kindOf(found);
  if (found.st_uid != geteuid()) {
    return concat({m::kAnothersFile, std::to_string(found.st_uid), ")"});
  }
  if (found.st_nlink != 1) {
    return concat({m::kAFileWith, std::to_string(found.st_nlink), m::kLinks});
  }
  return concat({m::kAFileOfMode, octal(found.st_mode)});
}

// Commands that put the bytes of `copy` back at `package` with `mode`, and
// then remove the copy, built for what the path holds now: a regular file
// is written in place, nothing is made anew, and anything else must first
// be moved away. Should the path hold something else by the time they run,
// they stop before they change anything: cp never writes through a link,
// into a folder, or into a FIFO.
// `what` names the bytes: m::kIt, m::kThem.
std::string putBack(Words& word, const std::string& copy, const std::string& package, mode_t mode,
                    const std::optional<struct stat>& atPath, std::string_view what) {
  const std::string from = word(copy);
  const std::string to = word(package);
  const std::string commands =
      concat({m::kNotALink, to, m::kCopyCommand, from, " ", to, m::kChmodCommand, octal(mode),
              " -- ", to, m::kRemoveCommand, from});
  if (atPath && S_ISREG(atPath->st_mode)) {
    return concat({m::kPut, what, m::kBackIntoFile, to, commands});
  }
  const std::string intoNothing = concat({m::kBackIntoNothing, to, commands});
  if (!atPath) return concat({m::kPut, what, intoNothing});
  return concat({to, m::kIsNow, kindOf(*atPath), m::kMoveAwayThenPut, what, intoNothing});
}

// Why another account could turn a sign through the path to another file,
// and what to do instead.
[[noreturn]] void throwUntrusted(const PathProblem& problem, const std::string& rpmPath) {
  using Kind = PathProblem::Kind;
  if (problem.kind == Kind::NotStable) throw FileFailure(m::kNotStable, rpmPath);
  if (problem.kind == Kind::Failed) throw FileFailure(m::kCannotFollow, rpmPath, problem.error);
  Words word;
  const std::string where = word(problem.where);
  const std::string owner = std::to_string(problem.owner);
  std::string note;
  switch (problem.kind) {
    case Kind::OthersFolder:
      note = concat(
          {where, m::kOthersFolder, owner, m::kSignAsInContainer, owner, m::kOr, m::kCopyInstead});
      break;
    case Kind::OpenFolder:
      note = concat({where, m::kOpenFolder});
      break;
    case Kind::GroupFolder:
      note = concat({where, m::kGroupFolder, std::to_string(problem.group), m::kGroupFolderAdvice});
      break;
    case Kind::OthersName:
      note = concat({where, m::kOthersName, owner, m::kOthersNameAdvice, m::kCopyInstead});
      break;
    case Kind::LinkNotFollowed:
      note =
          concat({where, m::kLinkNotFollowed, owner, m::kLinkNotFollowedWhy, m::kWithoutTheLink});
      break;
    case Kind::NoFollowMount:
      note = concat({where, m::kNoFollowMount, m::kWithoutTheLink});
      break;
    case Kind::NotStable:
    case Kind::Failed:
      break;
  }
  throw NotedFailure(FileFailure(m::kUntrusted, rpmPath), note + word.forShells());
}

// The failure that the copy's refusal is.
[[noreturn]] void throwRefusal(const Refusal& refusal, const std::string& rpmPath) {
  Words word;
  const std::string copy = word(refusal.copyPath);
  switch (refusal.kind) {
    case Refusal::Kind::CannotWrite:
      throw FileFailure(m::kCannotOpenForWriting, rpmPath,
                        refusal.error.value_or(OsError{m::kNotARegularFile, std::nullopt}));
    case Refusal::Kind::CannotCopy:
      throw NotedFailure(FileFailure(m::kCannotCopy, rpmPath, refusal.error),
                         concat({m::kOnlyBeside, copy, m::kMakeRoom}));
    case Refusal::Kind::InProgress:
      throw FileFailure(m::kInProgress, rpmPath);
    case Refusal::Kind::NameTaken: {
      const bool another = refusal.found.st_uid != geteuid();
      throw NotedFailure(FileFailure(m::kNameTaken, rpmPath),
                         concat({copy, m::kIs, whatIs(refusal.found), m::kNotACopy,
                                 another ? m::kAskItsOwner : m::kMoveItAway, m::kThenSignAgain}));
    }
    case Refusal::Kind::OtherFilesCopy:
      throw NotedFailure(FileFailure(m::kNameTaken, rpmPath),
                         concat({copy, m::kOtherFilesCopy, word(refusal.recordedName),
                                 m::kNotOfThisOne, word.forShells()}));
    case Refusal::Kind::LeftCopy:
      break;
  }
  switch (refusal.left) {
    case Refusal::Left::Differs: {
      struct stat regular {};
      regular.st_mode = S_IFREG;
      std::string note =
          concat({m::kTheCopyIs, copy, ". ",
                  putBack(word, refusal.copyPath, refusal.filePath, refusal.mode, regular, m::kIt),
                  m::kOrIfSound, copy});
      note += word.forShells();
      if (refusal.replaced) {
        note += concat({"\n", m::kTheFileAt, word(refusal.filePath), m::kWasReplaced});
      }
      throw NotedFailure(FileFailure(m::kLeftBehind, rpmPath), note);
    }
    case Refusal::Left::Same:
      throw NotedFailure(FileFailure(m::kLeftBehind, rpmPath),
                         concat({m::kTheCopyIs, copy, m::kSameBytes, copy, word.forShells()}));
    case Refusal::Left::NotWhole:
      throw NotedFailure(
          FileFailure(m::kLeftBehind, rpmPath),
          concat({m::kTheCopyIs, copy, m::kButIt, problemOf(refusal.check), m::kMayNotHold}));
    case Refusal::Left::Done:
      throw NotedFailure(FileFailure(m::kDoneLeftBehind, rpmPath),
                         concat({m::kTheCopyIs, copy, m::kWasSigned, copy, word.forShells()}));
  }
  throw FileFailure(m::kCannotCopy, rpmPath);
}

// The line that a restore which left the original bytes elsewhere adds.
std::optional<std::string> noteOf(const Restored& restored, const PackageCopy& packageCopy) {
  Words word;
  const std::string copy = word(packageCopy.copyPath());
  switch (restored.kind) {
    case Restored::Kind::PutBack:
      return std::nullopt;
    case Restored::Kind::CopyChanged:
      return concat(
          {m::kCopyChanged, copy, m::kNoLongerHolds, problemOf(restored.check), m::kLeftAsTheyAre});
    case Restored::Kind::NotPutBack:
      break;
  }
  const std::string lost = concat({m::kNotPutBack, restored.error->textForm(), ")"});
  if (restored.keptError) {
    return concat({lost, m::kNoCopyKept, restored.keptError->textForm(), ")"});
  }
  const std::string commands = putBack(word, packageCopy.copyPath(), packageCopy.filePath(),
                                       packageCopy.originalMode(), restored.atPath, m::kThem);
  return concat({lost, m::kKeptIn, copy, ". ", commands, word.forShells()});
}

// Whether no process is left with the package's file open for writing,
// once the sign's own programs that hold it (any of the tool's descendants,
// a daemon of the signer's too) are ended. True where the kernel cannot
// tell.
bool noWriterLeft(PackageCopy& packageCopy, const TavrinPsdk& psdk) {
  if (packageCopy.writers().kind != Writers::Kind::Some) return true;
  psdk.endProgramsWriting(packageCopy.device(), packageCopy.inode());
  return packageCopy.writers().kind != Writers::Kind::Some;
}

// Puts the package back once nothing of the sign is left that could write
// into it; the restore's note when the bytes are not back. A restore cannot
// be cancelled; one that outlasts a cancel says so.
std::optional<std::string> rollBack(PackageCopy& packageCopy, const TavrinPsdk& psdk,
                                    Cancellation& cancellation) {
  (void)noWriterLeft(packageCopy, psdk);
  WaitNotice notice(cancellation, m::kRestoreWaitNotice);
  return noteOf(packageCopy.restore([&notice] { notice.giveIfDue(); }), packageCopy);
}

// The copy a sign keeps, once the package's path is walked and trusted;
// the failure that says why it cannot begin.
std::unique_ptr<PackageCopy> beginTheCopy(const std::string& rpmPath, Cancellation& cancellation) {
  std::variant<TrustedPath, PathProblem> walked = walkToFile(rpmPath);
  if (const auto* problem = std::get_if<PathProblem>(&walked)) throwUntrusted(*problem, rpmPath);
  std::variant<std::unique_ptr<PackageCopy>, Refusal> begun =
      PackageCopy::begin(std::move(std::get<TrustedPath>(walked)),
                         [&cancellation] { cancellation.throwIfCancelled(); });
  if (const auto* refusal = std::get_if<Refusal>(&begun)) throwRefusal(*refusal, rpmPath);
  return std::move(std::get<std::unique_ptr<PackageCopy>>(begun));
}

// A success is a signed file on disk at the path, where the path still
// leads, that no program has open for writing any more; the failure when
// it is not.
void checkTheSignedFile(PackageCopy& packageCopy, const TavrinPsdk& psdk,
                        const std::string& rpmPath) {
  if (!stillLeadsTo(packageCopy.folderText(), packageCopy.folder())) {
    throw FileFailure(m::kNoLongerLeads, rpmPath);
  }
  if (!noWriterLeft(packageCopy, psdk)) throw FileFailure(m::kWriterLeft, rpmPath);
  if (const std::optional<NotSigned> notSigned = packageCopy.checkSigned()) {
    if (notSigned->kind == NotSigned::Kind::NotSynced) {
      throw FileFailure(m::kCannotSync, rpmPath, notSigned->error);
    }
    throw FileFailure(m::kNoRegularFile, rpmPath, notSigned->error);
  }
}

}  // namespace

SignCommand::SignCommand() {
  argParser.addOption("certPath", "Path to the sign cert file", std::nullopt, Mandatory::Yes);
  argParser.addOption("keyPath", "Path to the sign key file", std::nullopt, Mandatory::Yes);
  argParser.addOption("psdkPath", "Path to the tavrin psdk directory", std::nullopt,
                      Mandatory::Yes);
  argParser.addOption("rpmPath", "Path to the rpm package file to be signed", std::nullopt,
                      Mandatory::Yes);
}

void SignCommand::runWithPSDK(const ArgumentResults& results, const TavrinPsdk& psdk,
                              Output& output, Cancellation& cancellation) const {
  // Each option is read just before its first use, so a missing package is
  // reported even when the key option is missing too.
  const std::string rpmPath = results.mandatoryText("rpmPath");
  if (!fileExists(rpmPath)) throw FileFailure(m::kRpmMissing, rpmPath);
  const std::string keyPath = results.mandatoryText("keyPath");
  if (!fileExists(keyPath)) throw FileFailure(m::kKeyMissing, keyPath);
  const std::string certPath = results.mandatoryText("certPath");
  if (!fileExists(certPath)) throw FileFailure(m::kCertMissing, certPath);

  // Both runs change the package: nothing they print is kept, and nothing
  // they started may write on once they are over, whatever their end.
  constexpr RunOptions kChangingRun{StandardOutput::CheckOnly, Leftovers::None};
  auto signRuns = [&](const std::string& package) {
    psdk.runCommandPsdkThrow({"rpmsign-external", "delete", package}, kChangingRun);
    psdk.runCommandPsdkThrow(
        {"rpmsign-external", "sign", "--key=" + keyPath, "--cert=" + certPath, package},
        kChangingRun);
  };
  // The rule for an entry program that cannot start (a mistyped
  // --psdkPath): it cannot change the package, so its failure is reported
  // as it comes, before any refusal and without a copy made first
  // (AnEntryProgramThatCannotStartIsReportedBeforeAnyCopy). Only an account
  // that may change the SDK's folder could start it in between, and that
  // account runs the SDK anyway.
  if (!mayStart(psdk.chroot())) {
    signRuns(sdkArgument(rpmPath));
    return;
  }

  // Begin: the package's path walked and trusted, its copy kept.
  const std::unique_ptr<PackageCopy> begun = beginTheCopy(rpmPath, cancellation);
  PackageCopy& packageCopy = *begun;

  // Run: the delete run leaves the package unsigned and the sign run may
  // stop halfway through writing it.
  const auto run = [&] {
    signRuns(packageCopy.filePath());
    // Signed: a signal from now on would report a cancellation that did
    // not happen, so the sign completes.
    cancellation.settle();
    checkTheSignedFile(packageCopy, psdk, rpmPath);
  };

  // Roll back: whatever ends the run, the package's bytes as they were go
  // back before the end is reported, with the note that says where they
  // are when they could not. A signal that came meanwhile ends the tool,
  // after the note.
  try {
    run();
  } catch (const Cancelled& cancelled) {
    const std::optional<std::string> note = rollBack(packageCopy, psdk, cancellation);
    throw Cancelled(cancelled.signalNumber(), note.value_or(""));
  } catch (const Failure& failure) {
    const std::optional<std::string> note = rollBack(packageCopy, psdk, cancellation);
    if (cancellation.signal() != 0) throw Cancelled(cancellation.signal(), note.value_or(""));
    if (note) throw NotedFailure(failure, *note);
    throw;
  } catch (const std::exception& error) {
    const std::optional<std::string> note = rollBack(packageCopy, psdk, cancellation);
    if (note) throw NotedFailure(PlainFailure(error.what()), *note);
    throw;
  }

  // Commit: the copy goes.
  if (const std::optional<OsError> error = packageCopy.finish()) {
    Words word;
    const std::string copy = word(packageCopy.copyPath());
    writeError(concat({m::kCopyNotRemoved, copy, m::kCouldNotBeRemoved, error->textForm(),
                       m::kRemoveTheCopy, copy, word.forShells(), "\n"}));
  }
  output.printDone("RPM signed successfully: " + rpmPath, m::kRpmSigned);
}

}  // namespace dravelin
