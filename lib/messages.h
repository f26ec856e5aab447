// SPDX-License-Identifier: Apache-2.0
#pragma once

// The words of every message that the tool prints on standard error, and
// the table of their forms. The code words its failures, notes and notices
// from these constants, never from literals of its own; only punctuation
// (", ", " (", "\n") is joined in place. messageForms() lists each form as
// a user reads it, for the manual page's DIAGNOSTICS, which holds exactly
// these forms, and for the tests that keep the code, the table and the page
// alike.
//
// The failure kinds' own words ("Exception: ", "FileSystemException: ",
// ", path = '", "OS Error: " ...) are their text forms', in lib/failures.cc.

#include <string_view>
#include <vector>

namespace dravelin {

namespace messages {

// How the tool reports a failure of the exception family.
inline constexpr char kErrorLead[] = "Error: ";

// The command line (lib/commands/command.cc). The command string that the
// first message ends with starts as the tool's name and grows by each
// command stepped into; this tool's commands have no subcommands, so it is
// always the name.
inline constexpr char kToolName[] = "dravelin";
inline constexpr char kNoSubcommand[] = "Could not find a subcommand named \"";
inline constexpr char kNoSubcommandFor[] = "\" for ";
inline constexpr char kNoCommand[] = "Could not find command";

// The argument parser's format failures (lib/argument_parser.cc).
inline constexpr char kArgumentsBeforeCommand[] = "Cannot specify arguments before a command.";
inline constexpr char kNoOptionOrFlag[] = "Could not find an option or flag \"-";
inline constexpr char kNoShortName[] = "Could not find an option with short name \"-";
inline constexpr char kOptionLead[] = "Option \"-";
inline constexpr char kFlagWithValue[] = "\" is a flag and cannot handle value \"";
inline constexpr char kNotInCollapsed[] = "\" must be a flag to be in a collapsed \"-\".";
inline constexpr char kNoOptionNamed[] = "Could not find an option named \"--";
inline constexpr char kFlagOption[] = "Flag option \"--";
inline constexpr char kFlagGivenValue[] = "\" should not be given a value.";
// What a long option's name starts with to turn a flag off.
inline constexpr char kNegationPrefix[] = "no-";
inline constexpr char kCannotNegateNonFlag[] = "Cannot negate non-flag option \"--";
inline constexpr char kCannotNegate[] = "Cannot negate option \"--";
inline constexpr char kMissingArgument[] = "Missing argument for ";
inline constexpr char kNotAllowedValue[] = " is not an allowed value for option ";

// The argument parser's argument errors: a mandatory option left out, and
// the programming errors of a command that reads a name it does not define.
inline constexpr char kMandatoryLead[] = "Option ";
inline constexpr char kIsMandatory[] = " is mandatory.";
inline constexpr char kDuplicateCommand[] = "Duplicate command \"";
inline constexpr char kNoFlagNamed[] = "Could not find a flag named \"--";
inline constexpr char kIsAFlag[] = " is a flag.";
inline constexpr char kIsNotAFlag[] = " is not a flag.";

// A version number's pieces (lib/version.cc).
inline constexpr char kInvalidNumber[] = "Invalid number";
inline constexpr char kInvalidRadix10[] = "Invalid radix-10 number";
inline constexpr char kInvalidRadix16[] = "Invalid radix-16 number";
inline constexpr char kPositiveTooLarge[] = "Positive input exceeds the limit of integer";
inline constexpr char kNegativeTooLarge[] = "Negative input exceeds the limit of integer";

// Bytes that are not UTF-8 (lib/utf8.cc).
inline constexpr char kUnexpectedExtension[] = "Unexpected extension byte";
inline constexpr char kInvalidUtf8Byte[] = "Invalid UTF-8 byte";
inline constexpr char kUnfinishedSequence[] = "Unfinished UTF-8 octet sequence";
inline constexpr char kMissingExtension[] = "Missing extension byte";
inline constexpr char kOverlong[] = "Overlong encoding";
inline constexpr char kEncodedSurrogate[] = "Encoded surrogate";
inline constexpr char kOutOfRange[] = "Out of unicode range";

// The target listing (lib/commands/psdk_targets_command.cc).
inline constexpr char kNoTargetFound[] = "No psdk target found for platform ";
inline constexpr char kAvailableTargets[] = ". Avaliable PSDK targets:\n";
inline constexpr char kUnknownPlatform[] = "Unknown platform ";
inline constexpr char kTargetLead[] = "Target ";
inline constexpr char kNoVersion[] =
    " has no version: expected a name like Demo-5.1.3.85-base-aarch64";

// Running a program (lib/process_runner.cc, lib/tavrin_psdk.cc).
inline constexpr char kNoExitStatus[] = "Cannot get the exit status of ";
inline constexpr char kCannotReadOutput[] = "Cannot read the output of ";
inline constexpr char kTheSdkProgram[] = "The SDK program";
inline constexpr char kWroteMoreThan[] = " wrote more than ";
inline constexpr char kBytesToOutput[] = " bytes to standard output";
inline constexpr char kBytesLeftOut[] = " bytes left out]";
inline constexpr char kSlowCancelNotice[] = "Cancelled: waiting for the SDK program to end\n";
inline constexpr char kTerminalStopNotice[] =
    "The SDK program is stopped: it wants the terminal, which it cannot have when dravelin was "
    "started in the background. Bring dravelin to the foreground (fg), cancel it with Ctrl-C, "
    "and start it in the foreground.\n";

// The tool's standard output (lib/tool.cc); what a confirmation that could
// not be written tells of (lib/commands/sign_command.cc).
inline constexpr char kCannotWriteOutput[] = "dravelin: cannot write standard output: ";
inline constexpr char kRpmSigned[] = "the RPM file is signed";

// sign: the three files (lib/commands/sign_command.cc, lib/file_system.cc).
inline constexpr char kRpmMissing[] = "RPM file does not exist.";
inline constexpr char kKeyMissing[] = "Key file does not exist";
inline constexpr char kCertMissing[] = "Cert file does not exist";
inline constexpr char kCannotCheckExistence[] = "Cannot check existence of file";

// sign: the path rule, and the second line that names what breaks it.
inline constexpr char kNotStable[] = "Not a stable path: it names a process's descriptor";
inline constexpr char kCannotFollow[] = "Cannot follow the RPM path";
inline constexpr char kUntrusted[] =
    "The RPM path goes through a place that another account can change";
inline constexpr char kOthersFolder[] = " is a folder of another account (uid ";
inline constexpr char kSignAsInContainer[] =
    "). Sign as that account (in a container: docker run --user ";
inline constexpr char kOr[] = "), or ";
inline constexpr char kCopyInstead[] = "sign a copy in a folder of this account's";
inline constexpr char kOpenFolder[] =
    " is a folder that every account may write and that is not sticky. Sign a copy in a folder "
    "of this account's, or have its owner make it sticky (chmod +t) or closed to others (chmod "
    "o-w)";
inline constexpr char kGroupFolder[] = " is a folder that its group (gid ";
inline constexpr char kGroupFolderAdvice[] =
    ") may write, and that group holds another account. Sign a copy in a folder of this "
    "account's, or have its owner make it sticky (chmod +t) or closed to the group (chmod g-w)";
inline constexpr char kOthersName[] = " belongs to another account (uid ";
inline constexpr char kOthersNameAdvice[] =
    ") in a sticky folder that others may write, where that account may replace it. Sign as "
    "that account, or ";
inline constexpr char kLinkNotFollowed[] = " is a symbolic link of another account (uid ";
inline constexpr char kLinkNotFollowedWhy[] =
    ") in a sticky folder that every account may write, which the kernel's link protection does "
    "not follow: ";
inline constexpr char kNoFollowMount[] =
    " is a symbolic link on a file system mounted with nosymfollow, which follows no links: ";
inline constexpr char kWithoutTheLink[] = "sign the file it names by a path without it";

// sign: the copy's refusals, and their second lines.
inline constexpr char kCannotOpenForWriting[] = "Cannot open the RPM file for writing";
inline constexpr char kNotARegularFile[] = "Not a regular file";
inline constexpr char kCannotCopy[] = "Cannot keep a copy of the RPM file";
inline constexpr char kOnlyBeside[] = "Its copy can only be kept beside it, as ";
inline constexpr char kMakeRoom[] = ": make room there, or let this account write that folder";
inline constexpr char kInProgress[] = "Another sign of this RPM file is in progress";
inline constexpr char kNameTaken[] = "Cannot keep a copy of the RPM file: its name is taken";
inline constexpr char kIs[] = " is ";
inline constexpr char kNotACopy[] = ", not a copy of this account's; ";
inline constexpr char kAskItsOwner[] = "ask its owner to move it away";
inline constexpr char kMoveItAway[] = "move it away";
inline constexpr char kThenSignAgain[] = ", then sign again";
inline constexpr char kOtherFilesCopy[] = " is this tool's copy of another file, ";
inline constexpr char kNotOfThisOne[] = ", not of this one; move it away, then sign again";
inline constexpr char kLeftBehind[] =
    "An earlier sign of this RPM file was interrupted and left a copy of its original bytes";
inline constexpr char kDoneLeftBehind[] =
    "An earlier sign of this RPM file succeeded but left its copy of the original bytes";
inline constexpr char kTheCopyIs[] = "The copy is ";
inline constexpr char kOrIfSound[] = "; or, if the package is sound, drop it with: rm -- ";
inline constexpr char kTheFileAt[] = "The file at ";
inline constexpr char kWasReplaced[] =
    " was replaced after the copy was made: check which bytes it should hold";
inline constexpr char kSameBytes[] =
    " and holds the same bytes as the package: the earlier sign changed nothing. Drop it with: "
    "rm -- ";
inline constexpr char kButIt[] = ", but it ";
inline constexpr char kMayNotHold[] =
    ", so it may not hold the package's original bytes. Neither put it back nor sign the package "
    "until both are checked; they are left as they are";
inline constexpr char kWasSigned[] = "; the package was signed. Drop the copy with: rm -- ";

// What a thing in the copy's way is (it is "a folder", ...).
inline constexpr char kAFolder[] = "a folder";
inline constexpr char kASymbolicLink[] = "a symbolic link";
inline constexpr char kAFifo[] = "a FIFO";
inline constexpr char kASpecialFile[] = "a special file";
inline constexpr char kAnothersFile[] = "a file of another account (uid ";
inline constexpr char kAFileWith[] = "a file with ";
inline constexpr char kLinks[] = " links";
inline constexpr char kAFileOfMode[] = "a file of mode ";

// What is wrong with a copy, in words that follow "it".
inline constexpr char kCopyWhole[] = "is whole";
inline constexpr char kCopyNoRecord[] = "carries no record of its size and checksum";
inline constexpr char kCopyNoRecordKept[] =
    "is on a file system that keeps no record of its size and checksum";
inline constexpr char kCopyRecordUnreadable[] = "has a record that cannot be read (";
inline constexpr char kCopyRecordForeign[] = "has a record that is not of this tool's form";
inline constexpr char kCopyUnreadable[] = "cannot be read (";
inline constexpr char kCopyHolds[] = "holds ";
inline constexpr char kCopyBytesNotThe[] = " bytes, not the ";
inline constexpr char kCopyItRecorded[] = " it recorded";
inline constexpr char kCopyOtherHash[] = "holds bytes that do not match the checksum it recorded";

// sign: after the SDK's runs.
inline constexpr char kNoLongerLeads[] =
    "The RPM path no longer leads to the folder the sign began in";
inline constexpr char kWriterLeft[] =
    "A program that the sign cannot end still has the RPM file open for writing";
inline constexpr char kCannotSync[] = "Cannot sync the signed RPM file";
inline constexpr char kNoRegularFile[] = "The SDK left no regular file at the RPM path";

// sign: the line that a restore which left the bytes elsewhere adds.
inline constexpr char kNotPutBack[] = "The package's original bytes could not be put back (";
inline constexpr char kNoCopyKept[] = ", and no copy of them could be kept beside it (";
inline constexpr char kKeptIn[] = " and are kept in ";
inline constexpr char kCopyChanged[] =
    "The package's original bytes were not put back: the copy kept in ";
inline constexpr char kNoLongerHolds[] = " no longer holds them (it ";
inline constexpr char kLeftAsTheyAre[] = "); the package and the copy are left as they are";

// The commands of a note that put bytes back ("it", "them"): into a
// regular file, into nothing, or past something to be moved away first.
inline constexpr char kIt[] = "it";
inline constexpr char kThem[] = "them";
inline constexpr char kPut[] = "Put ";
inline constexpr char kBackIntoFile[] = " back with: test -f ";
inline constexpr char kBackIntoNothing[] = " back with: test ! -e ";
inline constexpr char kNotALink[] = " && test ! -h ";
inline constexpr char kIsNow[] = " is now ";
inline constexpr char kMoveAwayThenPut[] = ": move it away, then put ";
inline constexpr char kCopyCommand[] = " && cp -- ";
inline constexpr char kChmodCommand[] = " && chmod ";
inline constexpr char kRemoveCommand[] = " && rm -- ";

// sign: a success whose copy stays.
inline constexpr char kCopyNotRemoved[] = "The copy of the package's original bytes, ";
inline constexpr char kCouldNotBeRemoved[] = ", could not be removed (";
inline constexpr char kRemoveTheCopy[] = "); the package is signed. Remove the copy with: rm -- ";

// What a note whose words need bash or zsh ends with.
inline constexpr char kForBashOrZsh[] = " (in bash or zsh)";

// sign: what a restore that outlasts a cancel says.
inline constexpr char kRestoreWaitNotice[] = "Cancelled: waiting for the package to be put back\n";

}  // namespace messages

// One form of message, as a user reads it: an italic word of the manual
// page stands for what varies, here a word in angle brackets (<package>).
// A form of several lines holds them with "\n" between.
struct MessageForm {
  // How the form is printed: after "Error: " in the text form of a
  // failure kind, or as a line of its own on standard error.
  enum class Kind { Plain, Format, File, ProcessStart, Argument, Line };

  // Stable, lower case with dashes: "rpm-missing".
  std::string_view id;
  Kind kind;
  std::string_view form;
  // The constants that the code words it from, each found whole in the form
  // (but for a line break at its end).
  std::vector<std::string_view> words;
  // Constants that a placeholder of the form stands for, such as what
  // <what> may be.
  std::vector<std::string_view> fills = {};
};

// Every form the tool can print on standard error.
const std::vector<MessageForm>& messageForms();

}  // namespace dravelin
