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
#include "lib/journal.h"
#include "lib/output.h"
#include "lib/shell_word.h"
#include "lib/tavrin_psdk.h"
#include "lib/trusted_path.h"

namespace dravelin {

namespace {

constexpr const char* kCannotCopy = "Cannot keep a copy of the RPM file";
constexpr const char* kLeftBehind =
    "An earlier sign of this RPM file was interrupted and left a copy of its original bytes";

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
  std::string forShells() const { return dollarQuoted ? " (in bash or zsh)" : ""; }
};

// What is wrong with a copy, in words that follow "it".
std::string problemOf(const CopyCheck& check) {
  switch (check.kind) {
    case CopyCheck::Kind::Whole:
      return "is whole";
    case CopyCheck::Kind::NoRecord:
      return "carries no record of its size and checksum";
    case CopyCheck::Kind::NoRecordKept:
      return "is on a file system that keeps no record of its size and checksum";
    case CopyCheck::Kind::RecordUnreadable:
      return "has a record that cannot be read (" + check.error.value_or(OsError{}).textForm() +
             ")";
    case CopyCheck::Kind::RecordForeign:
      return "has a record that is not of this tool's form";
    case CopyCheck::Kind::Unreadable:
      return "cannot be read (" + check.error.value_or(OsError{}).textForm() + ")";
    case CopyCheck::Kind::OtherSize:
      return "holds " + std::to_string(check.size) + " bytes, not the " +
             std::to_string(check.recorded) + " it recorded";
    case CopyCheck::Kind::OtherHash:
      return "holds bytes that do not match the checksum it recorded";
  }
  return "";
}

// What a thing that is not a regular file is.
std::string kindOf(const struct stat& found) {
  if (S_ISDIR(found.st_mode)) return "a folder";
  if (S_ISLNK(found.st_mode)) return "a symbolic link";
  if (S_ISFIFO(found.st_mode)) return "a FIFO";
  return "a special file";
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
    return "a file of another account (uid " + std::to_string(found.st_uid) + ")";
  }
  if (found.st_nlink != 1) return "a file with " + std::to_string(found.st_nlink) + " links";
  return "a file of mode " + octal(found.st_mode);
}

// Commands that put the bytes of `copy` back at `package` with `mode`, and
// then remove the copy, built for what the path holds now: a regular file
// is written in place, nothing is made anew, and anything else must first
// be moved away. Should the path hold something else by the time they run,
// they stop before they change anything: cp never writes through a link,
// into a folder, or into a FIFO.
// `what` names the bytes: "it", "them".
std::string putBack(Words& word, const std::string& copy, const std::string& package, mode_t mode,
                    const std::optional<struct stat>& atPath, const std::string& what) {
  const std::string from = word(copy);
  const std::string to = word(package);
  const std::string commands =
      "cp -- " + from + " " + to + " && chmod " + octal(mode) + " -- " + to + " && rm -- " + from;
  if (atPath && S_ISREG(atPath->st_mode)) {
    return "Put " + what + " back with: test -f " + to + " && test ! -h " + to + " && " + commands;
  }
  const std::string intoNothing =
      " back with: test ! -e " + to + " && test ! -h " + to + " && " + commands;
  if (!atPath) return "Put " + what + intoNothing;
  return to + " is now " + kindOf(*atPath) + ": move it away, then put " + what + intoNothing;
}

// Why another account could turn a sign through the path to another file,
// and what to do instead.
[[noreturn]] void throwUntrusted(const PathProblem& problem, const std::string& rpmPath) {
  using Kind = PathProblem::Kind;
  if (problem.kind == Kind::NotStable) {
    throw FileFailure("Not a stable path: it names a process's descriptor", rpmPath);
  }
  if (problem.kind == Kind::Failed) {
    throw FileFailure("Cannot follow the RPM path", rpmPath, problem.error);
  }
  Words word;
  const std::string where = word(problem.where);
  const std::string owner = std::to_string(problem.owner);
  const std::string copyInstead = "sign a copy in a folder of this account's";
  const std::string noLink = "sign the file it names by a path without it";
  std::string note;
  switch (problem.kind) {
    case Kind::OthersFolder:
      note = where + " is a folder of another account (uid " + owner +
             "). Sign as that account (in a container: docker run --user " + owner + "), or " +
             copyInstead;
      break;
    case Kind::OpenFolder:
      note = where + " is a folder that every account may write and that is not sticky. " +
             "Sign a copy in a folder of this account's, or have its owner make it sticky (chmod "
             "+t) or closed to others (chmod o-w)";
      break;
    case Kind::GroupFolder:
      note = where + " is a folder that its group (gid " + std::to_string(problem.group) +
             ") may write, and that group holds another account. Sign a copy in a folder of this "
             "account's, or have its owner make it sticky (chmod +t) or closed to the group (chmod "
             "g-w)";
      break;
    case Kind::OthersName:
      note = where + " belongs to another account (uid " + owner +
             ") in a sticky folder that others may write, where that account may replace it. Sign "
             "as that account, or " +
             copyInstead;
      break;
    case Kind::LinkNotFollowed:
      note = where + " is a symbolic link of another account (uid " + owner +
             ") in a sticky folder that every account may write, which the kernel's link "
             "protection does not follow: " +
             noLink;
      break;
    case Kind::NoFollowMount:
      note = where +
             " is a symbolic link on a file system mounted with nosymfollow, which "
             "follows no links: " +
             noLink;
      break;
    case Kind::NotStable:
    case Kind::Failed:
      break;
  }
  throw NotedFailure(
      FileFailure("The RPM path goes through a place that another account can change", rpmPath),
      note + word.forShells());
}

// The failure that a journal's refusal is.
[[noreturn]] void throwRefusal(const Refusal& refusal, const std::string& rpmPath) {
  Words word;
  const std::string copy = word(refusal.copyPath);
  switch (refusal.kind) {
    case Refusal::Kind::CannotWrite:
      throw FileFailure("Cannot open the RPM file for writing", rpmPath,
                        refusal.error.value_or(OsError{"Not a regular file", std::nullopt}));
    case Refusal::Kind::CannotCopy:
      throw NotedFailure(FileFailure(kCannotCopy, rpmPath, refusal.error),
                         "Its copy can only be kept beside it, as " + copy +
                             ": make room there, or let this account write that folder");
    case Refusal::Kind::InProgress:
      throw FileFailure("Another sign of this RPM file is in progress", rpmPath);
    case Refusal::Kind::NameTaken: {
      const bool another = refusal.found.st_uid != geteuid();
      throw NotedFailure(
          FileFailure(std::string(kCannotCopy) + ": its name is taken", rpmPath),
          copy + " is " + whatIs(refusal.found) + ", not a copy of this account's; " +
              (another ? "ask its owner to move it away" : "move it away") + ", then sign again");
    }
    case Refusal::Kind::OtherFilesCopy:
      throw NotedFailure(FileFailure(std::string(kCannotCopy) + ": its name is taken", rpmPath),
                         copy + " is this tool's copy of another file, " +
                             word(refusal.recordedName) +
                             ", not of this one; move it away, then sign again" + word.forShells());
    case Refusal::Kind::LeftCopy:
      break;
  }
  switch (refusal.left) {
    case Refusal::Left::Differs: {
      struct stat regular {};
      regular.st_mode = S_IFREG;
      std::string note =
          "The copy is " + copy + ". " +
          putBack(word, refusal.copyPath, refusal.filePath, refusal.mode, regular, "it") +
          "; or, if the package is sound, drop it with: rm -- " + copy;
      note += word.forShells();
      if (refusal.replaced) {
        note += "\nThe file at " + word(refusal.filePath) +
                " was replaced after the copy was made: check which bytes it should hold";
      }
      throw NotedFailure(FileFailure(kLeftBehind, rpmPath), note);
    }
    case Refusal::Left::Same:
      throw NotedFailure(FileFailure(kLeftBehind, rpmPath),
                         "The copy is " + copy +
                             " and holds the same bytes as the package: the earlier sign changed "
                             "nothing. Drop it with: rm -- " +
                             copy + word.forShells());
    case Refusal::Left::NotWhole:
      throw NotedFailure(
          FileFailure(kLeftBehind, rpmPath),
          "The copy is " + copy + ", but it " + problemOf(refusal.check) +
              ", so it may not hold the package's original bytes. Neither put it back nor sign "
              "the package until both are checked; they are left as they are");
    case Refusal::Left::Done:
      throw NotedFailure(
          FileFailure("An earlier sign of this RPM file succeeded but left its copy of the "
                      "original bytes",
                      rpmPath),
          "The copy is " + copy + "; the package was signed. Drop the copy with: rm -- " + copy +
              word.forShells());
  }
  throw FileFailure(kCannotCopy, rpmPath);
}

// The line that a restore which left the original bytes elsewhere adds.
std::optional<std::string> noteOf(const Restored& restored, const Journal& journal) {
  Words word;
  const std::string copy = word(journal.copyPath());
  switch (restored.kind) {
    case Restored::Kind::PutBack:
      return std::nullopt;
    case Restored::Kind::CopyChanged:
      return "The package's original bytes were not put back: the copy kept in " + copy +
             " no longer holds them (it " + problemOf(restored.check) +
             "); the package and the copy are left as they are";
    case Restored::Kind::NotPutBack:
      break;
  }
  const std::string lost =
      "The package's original bytes could not be put back (" + restored.error->textForm() + ")";
  if (restored.keptError) {
    return lost + ", and no copy of them could be kept beside it (" +
           restored.keptError->textForm() + ")";
  }
  return lost + " and are kept in " + copy + ". " +
         putBack(word, journal.copyPath(), journal.filePath(), journal.originalMode(),
                 restored.atPath, "them") +
         word.forShells();
}

// Whether no process is left with the package's file open for writing,
// once the sign's own programs that hold it (any of the tool's descendants,
// a daemon of the signer's too) are ended. True where the kernel cannot
// tell.
bool noWriterLeft(Journal& journal, const TavrinPsdk& psdk) {
  if (journal.writers().kind != Writers::Kind::Some) return true;
  psdk.endProgramsWriting(journal.device(), journal.inode());
  return journal.writers().kind != Writers::Kind::Some;
}

// Puts the package back and rethrows the exception being handled, with
// the restore's note when the bytes are not back. A signal that came
// meanwhile ends the tool, after the note. Nothing of the sign that could
// write into the package once it is back is left.
[[noreturn]] void restoreAndRethrow(Journal& journal, const TavrinPsdk& psdk,
                                    Cancellation& cancellation) {
  (void)noWriterLeft(journal, psdk);
  // A restore cannot be cancelled; one that outlasts a cancel says so.
  WaitNotice notice(cancellation, "Cancelled: waiting for the package to be put back\n");
  const std::optional<std::string> note =
      noteOf(journal.restore([&notice] { notice.giveIfDue(); }), journal);
  if (!note) throw;
  try {
    throw;
  } catch (const Cancelled& cancelled) {
    throw Cancelled(cancelled.signalNumber(), *note);
  } catch (const Failure& failure) {
    if (cancellation.signal() != 0) throw Cancelled(cancellation.signal(), *note);
    throw NotedFailure(failure, *note);
  } catch (const std::exception& error) {
    throw NotedFailure(PlainFailure(error.what()), *note);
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
                              Output& output) const {
  // Each option is read just before its first use, so a missing package is
  // reported even when the key option is missing too.
  const std::string rpmPath = results.mandatoryText("rpmPath");
  if (!fileExists(rpmPath)) throw FileFailure("RPM file does not exist.", rpmPath);
  const std::string keyPath = results.mandatoryText("keyPath");
  if (!fileExists(keyPath)) throw FileFailure("Key file does not exist", keyPath);
  const std::string certPath = results.mandatoryText("certPath");
  if (!fileExists(certPath)) throw FileFailure("Cert file does not exist", certPath);

  Cancellation& cancellation = psdk.cancellation();
  // Both runs change the package: nothing they print is kept, and nothing
  // they started may write on once they are over, whatever their end.
  constexpr RunOptions kChangingRun{StandardOutput::CheckOnly, Leftovers::None};
  auto signRuns = [&](const std::string& package) {
    psdk.runCommandPsdkThrow({"rpmsign-external", "delete", package}, kChangingRun);
    psdk.runCommandPsdkThrow(
        {"rpmsign-external", "sign", "--key=" + keyPath, "--cert=" + certPath, package},
        kChangingRun);
  };
  // An entry program that cannot start cannot change the package: it is
  // reported at once, without a copy made first.
  if (!mayStart(psdk.chroot())) {
    signRuns(rpmPath.starts_with('-') ? "./" + rpmPath : rpmPath);
    return;
  }
  // The SDK is handed a path text: no account but this one and root may
  // change where it leads, or the sign could be turned to another file.
  std::variant<TrustedPath, PathProblem> walked = walkToFile(rpmPath);
  if (const auto* problem = std::get_if<PathProblem>(&walked)) throwUntrusted(*problem, rpmPath);
  // The delete run leaves the package unsigned and the sign run may stop
  // halfway through writing it: unless both succeed, its bytes as they were
  // go back before the failure is reported. The journal also keeps a second
  // sign of the package from starting.
  std::variant<std::unique_ptr<Journal>, Refusal> begun =
      Journal::begin(std::move(std::get<TrustedPath>(walked)),
                     [&cancellation] { cancellation.throwIfCancelled(); });
  if (const auto* refusal = std::get_if<Refusal>(&begun)) throwRefusal(*refusal, rpmPath);
  const std::unique_ptr<Journal>& journal = std::get<std::unique_ptr<Journal>>(begun);
  try {
    signRuns(journal->filePath());
    // Signed: a signal from now on would report a cancellation that did
    // not happen, so the sign completes.
    cancellation.settle();
    // What the SDK signed is the package only while its path led there.
    if (!stillLeadsTo(journal->folderText(), journal->folder())) {
      throw FileFailure("The RPM path no longer leads to the folder the sign began in", rpmPath);
    }
    // Nothing may write into the package once the result is out.
    if (!noWriterLeft(*journal, psdk)) {
      throw FileFailure(
          "A program that the sign cannot end still has the RPM file open for writing", rpmPath);
    }
    // A success is a signed file on disk at the path.
    if (const std::optional<NotSigned> notSigned = journal->checkSigned()) {
      if (notSigned->kind == NotSigned::Kind::NotSynced) {
        throw FileFailure("Cannot sync the signed RPM file", rpmPath, notSigned->error);
      }
      throw FileFailure("The SDK left no regular file at the RPM path", rpmPath, notSigned->error);
    }
  } catch (...) {
    restoreAndRethrow(*journal, psdk, cancellation);
  }
  if (const std::optional<OsError> error = journal->finish()) {
    Words word;
    const std::string copy = word(journal->copyPath());
    writeAll(STDERR_FILENO, "The copy of the package's original bytes, " + copy +
                                ", could not be removed (" + error->textForm() +
                                "); the package is signed. Remove the copy with: rm -- " + copy +
                                word.forShells() + "\n");
  }
  output.printDone("RPM signed successfully: " + rpmPath, "the RPM file is signed");
}

}  // namespace dravelin
