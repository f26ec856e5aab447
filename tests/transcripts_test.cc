// SPDX-License-Identifier: Apache-2.0
// End-to-end transcripts: the built binary run against the stand-in SDK in
// a temporary folder, each row a command line with the standard output,
// standard error and exit status it must give.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "lib/file_descriptor.h"
#include "lib/process_runner.h"
#include "tests/e2e_support.h"
#include "tests/file_test_support.h"
#include "tests/test_support.h"
#include "tests/usage_texts.h"

namespace dravelin {
namespace {

// The usage texts, the command line's failures and the sign command, each
// row a command line with what the tool prints and its status.
using TranscriptsTest = EndToEndTest;

// Help is answered before the rest of the command line is acted on: the row with "--psdkPath
// nowhere" still prints the usage text, though no SDK is there. Help before or after the command
// name gives the same text.
TEST_F(TranscriptsTest, UsageTexts) {
  expectTranscripts({
      {{}, kGlobalUsage, ""},
      {{"-h"}, kGlobalUsage, ""},
      {{"--help"}, kGlobalUsage, ""},
      {{"--help", "sign"}, kSignUsage, ""},
      {{"sign", "--help"}, kSignUsage, ""},
      {{"sign", "-h"}, kSignUsage, ""},
      {{"-h", "sign"}, kSignUsage, ""},
      {{"psdk-targets", "--help"}, kTargetsUsage, ""},
      {{"psdk-targets", "--help", "--psdkPath", "nowhere", "--json"}, kTargetsUsage, ""},
  });
}

// Status 2 belongs to a missing mandatory option, status 1 to every other failure here. A "--"
// ends the options, and "sign" behind it is no longer found as a command. An unknown command fails
// even after "--help", whereas a known one would get its usage text.
TEST_F(TranscriptsTest, CommandLineFailures) {
  // This message has no "Error: " in front, unlike the others in the table. The row that gives
  // only --rpmPath shows that psdkPath is asked for first, although keyPath and certPath are
  // missing as well.
  const std::string mandatory = "Invalid argument(s): Option psdkPath is mandatory.\n";
  expectTranscripts({
      {{"nosuch"},
       "",
       "Error: Exception: Could not find a subcommand named \"nosuch\" for dravelin\n",
       1},
      {{"--help", "nosuch"},
       "",
       "Error: Exception: Could not find a subcommand named \"nosuch\" for dravelin\n",
       1},
      {{"--", "sign"},
       "",
       "Error: Exception: Could not find a subcommand named \"sign\" for dravelin\n",
       1},
      {{"sign"}, "", mandatory, 2},
      {{"psdk-targets"}, "", mandatory, 2},
      {{"sign", "--no-help"}, "", mandatory, 2},
      {{"sign", "--rpmPath", "demo/hello-1.0-1.noarch.rpm"}, "", mandatory, 2},
      {{"--no-help"}, "", "Error: FormatException: Cannot negate option \"--no-help\".\n", 1},
      {{"extra", "sign"},
       "",
       "Error: FormatException: Cannot specify arguments before a command.\n",
       1},
      {{"sign", "--nosuch"},
       "",
       "Error: FormatException: Could not find an option named \"--nosuch\".\n",
       1},
      {{"-x"}, "", "Error: FormatException: Could not find an option or flag \"-x\".\n", 1},
      {{"-hx"},
       "",
       "Error: FormatException: Could not find an option with short name \"-x\".\n",
       1},
      {{"-h=1"},
       "",
       "Error: FormatException: Option \"-h\" is a flag and cannot handle value \"=1\".\n",
       1},
      {{"psdk-targets", "--psdkPath"},
       "",
       "Error: FormatException: Missing argument for \"--psdkPath\".\n",
       1},
      {{"psdk-targets", "--psdkPath", "sdk", "--target-platform", "mips"},
       "",
       "Error: FormatException: \"mips\" is not an allowed value for option "
       "\"--target-platform\".\n",
       1},
      {{"psdk-targets", "--json=yes"},
       "",
       "Error: FormatException: Flag option \"--json\" should not be given a value.\n",
       1},
      {{"psdk-targets", "--no-psdkPath"},
       "",
       "Error: FormatException: Cannot negate non-flag option \"--no-psdkPath\".\n",
       1},
  });
}

// Standard output that cannot be written, for each kind of command: a pipe
// whose reader is gone before the tool starts (EPIPE), a full disk
// (/dev/full: ENOSPC), and no standard output at all. A usage text or a
// listing that nobody reads any more ends the tool quietly by SIGPIPE, as
// coreutils and git end, a long listing too, whose first write fails
// halfway through; any other failed write is reported with status 1. sign's
// confirmation tells of a package already signed, so its loss is always
// reported, and says so; with no standard output at all, the tool starts
// nothing.
TEST_F(TranscriptsTest, OutputThatCannotBeWritten) {
  // One descriptor serves all the full-disk rows, since /dev/full keeps no state between writes:
  // each one fails with ENOSPC. O_CLOEXEC keeps started programs from inheriting it under its own
  // number.
  const FileDescriptor full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full.isOpen()) GTEST_SKIP() << "there is no /dev/full here: " << std::strerror(errno);
  std::string longListing;
  // Each line has 25 fixed bytes and one to six digits, so the listing comes to about 6 MB. That
  // is far more than a pipe holds by default on Linux (64 KiB), so it cannot pass as one small
  // write.
  for (int i = 0; i < 200000; ++i) {
    longListing += "Demo-5.1.3." + std::to_string(i) + "-base-aarch64\n";
  }
  write("long-listing.txt", longListing);
  const std::map<std::string, std::string> longSdk{
      {"STANDIN_PSDK_LISTING", (folder / "long-listing.txt").string()}};

  // Chooses the descriptor that the tool gets as its standard output; the loop below maps each
  // value to one.
  enum class Fault { ReaderGone, FullDisk, Closed };
  // What the package must look like after the run: still byte for byte as before, or changed and
  // passing the signer's own verification.
  enum class Package { Untouched, Signed };
  struct Row {
    std::string label;
    std::vector<std::string> words;
    Fault fault;
    // The signal that ends the tool, or 0 for its exit status.
    int signalNumber;
    // Looked at only when signalNumber is 0; the rows that end by SIGPIPE hold a 0 here that is
    // not compared with anything.
    int status;
    // The whole of standard error, compared exactly. It is empty for the SIGPIPE rows, so a
    // message printed before the signal would fail them.
    std::string err;
    std::map<std::string, std::string> environment = {};
    Package package = Package::Untouched;
  };
  const std::vector<std::string> usage{"--help"};
  const std::vector<std::string> listing{"psdk-targets", "--psdkPath", "sdk"};
  // The text of the failed write's errno follows this prefix. The sign rows that did sign add ";
  // the RPM file is signed" before the line feed, which is why they build their text from the
  // prefix and not from noSpace.
  const std::string cannot = "dravelin: cannot write standard output: ";
  const std::string noSpace = cannot + "No space left on device\n";
  const std::string closed = cannot + "Bad file descriptor\n";
  // The last row expects the plain message and an untouched package: with standard output closed,
  // the tool must stop before the delete run, so there is no signature to speak of. The two other
  // sign rows lose only the confirmation.
  const std::vector<Row> rows{
      {"usage, reader gone", usage, Fault::ReaderGone, SIGPIPE, 0, ""},
      {"usage, full disk", usage, Fault::FullDisk, 0, 1, noSpace},
      {"usage, closed", usage, Fault::Closed, 0, 1, closed},
      {"listing, reader gone", listing, Fault::ReaderGone, SIGPIPE, 0, ""},
      {"listing, full disk", listing, Fault::FullDisk, 0, 1, noSpace},
      {"listing, closed", listing, Fault::Closed, 0, 1, closed},
      {"long listing, reader gone", listing, Fault::ReaderGone, SIGPIPE, 0, "", longSdk},
      {"long listing, full disk", listing, Fault::FullDisk, 0, 1, noSpace, longSdk},
      {"long listing, closed", listing, Fault::Closed, 0, 1, closed, longSdk},
      {"sign, reader gone",
       signWords,
       Fault::ReaderGone,
       0,
       1,
       cannot + "Broken pipe; the RPM file is signed\n",
       {},
       Package::Signed},
      {"sign, full disk",
       signWords,
       Fault::FullDisk,
       0,
       1,
       cannot + "No space left on device; the RPM file is signed\n",
       {},
       Package::Signed},
      {"sign, closed", signWords, Fault::Closed, 0, 1, closed},
  };
  const std::string original = read(rpm);
  for (const Row& row : rows) {
    // The sign rows change the package in place. Without this reset the last row, which expects an
    // untouched package, would find the signature of the row before it and fail.
    write(rpm, original);
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    FileDescriptor reader(fds[0]);
    const FileDescriptor writer(fds[1]);
    // The read end has to be gone before the tool starts. Were it still open, a short usage text
    // would fit in the pipe's buffer, the write would succeed and no EPIPE would be seen.
    reader.close();
    // The -1 stands for Fault::Closed: there is no descriptor to hand over, and the tool's writes
    // are expected to fail with "Bad file descriptor".
    const int output = row.fault == Fault::ReaderGone ? writer.get()
                       : row.fault == Fault::FullDisk ? full.get()
                                                      : -1;
    StartedTool tool(Launch{row.words, row.environment, {}, {}, 0, output});
    // This is the raw wait status, which tells a death by signal from an exit; a plain exit code
    // could not. It is empty when the tool outlives the bound, so the assertion below must come
    // before it is dereferenced.
    const std::optional<int> status = tool.end(std::chrono::seconds(60));
    ASSERT_TRUE(status) << row.label << ": the tool did not end";
    if (row.signalNumber != 0) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == row.signalNumber)
          << row.label << ": wait status " << *status;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == row.status)
          << row.label << ": wait status " << *status;
    }
    EXPECT_EQ(read("err"), row.err) << row.label;
    // A difference in bytes alone would also be met by a package left half-written or stripped of
    // its signature, so the signature is verified too.
    if (row.package == Package::Signed) {
      EXPECT_NE(read(rpm), original) << row.label;
      const RunResult check = verify(rpm);
      EXPECT_EQ(check.exitCode, 0) << row.label << ": " << check.standardError;
    } else {
      // Compared inside EXPECT_TRUE so that a failure prints the label and not the package's
      // binary content.
      EXPECT_TRUE(read(rpm) == original) << row.label << ": the package changed";
    }
  }
}

// One sign command makes two SDK runs, in this order: delete, which takes the old signature off,
// then sign, which alone gets the key and the certificate.
TEST_F(TranscriptsTest, SignsThePackageInPlace) {
  const std::string before = read(rpm);
  expectTranscripts(
      {{{"sign", "--psdkPath", "sdk", "--rpmPath", rpm, "--keyPath", key, "--certPath", cert},
        "RPM signed successfully: demo/hello-1.0-1.noarch.rpm\n",
        "",
        0,
        logged()}});
  // The log has a line for each call and puts each argument in angle brackets, so an argument that
  // was split, joined or reordered on its way would show.
  EXPECT_EQ(calls(),
            "<rpmsign-external><delete><demo/hello-1.0-1.noarch.rpm>\n"
            "<rpmsign-external><sign><--key=demo/demo-key.pem><--cert=demo/demo-cert.pem>"
            "<demo/hello-1.0-1.noarch.rpm>\n");
  EXPECT_NE(read(rpm), before);
  // Asks the signer in the SDK folder directly, without the tool or the entry program, so the
  // verdict does not depend on the code under test.
  const RunResult check =
      ProcessRunner().runCommand("sdk/bin/rpmsign-external", {"verify", "--cert=" + cert, rpm});
  EXPECT_EQ(check.exitCode, 0) << check.standardError;
}

TEST_F(TranscriptsTest, PathsArriveAsTyped) {
  fs::copy_file(key, "my key.pem");
  fs::create_symlink(fs::absolute(cert), "cert-link.pem");
  expectTranscripts({{{"sign", "--psdkPath", "sdk/", "--rpmPath", rpm, "--keyPath", "my key.pem",
                       "--certPath", "cert-link.pem"},
                      "RPM signed successfully: demo/hello-1.0-1.noarch.rpm\n",
                      "",
                      0,
                      logged()}});
  // The key's name is still one argument despite its space, and the certificate is named by its
  // link, not by the file that the link points to.
  EXPECT_EQ(calls(),
            "<rpmsign-external><delete><demo/hello-1.0-1.noarch.rpm>\n"
            "<rpmsign-external><sign><--key=my key.pem><--cert=cert-link.pem>"
            "<demo/hello-1.0-1.noarch.rpm>\n");
}

// The rows fix the order of the checks by breaking several things at once. A missing package is
// told before the missing keyPath option, keyPath is asked for once the package is found, and when
// neither k.pem nor c.pem exists, the key is the one named.
TEST_F(TranscriptsTest, FilesAreCheckedBeforeAnySdkProgramRuns) {
  // A folder at the package's path counts as no RPM file, so the check must ask for a file and not
  // merely for something that exists.
  fs::create_directory("folder.rpm");
  // Longer than the 255 bytes that common Linux file systems allow for a name. The lookup itself
  // then fails with ENAMETOOLONG (36), which must be told as a failed check and not as a missing
  // file.
  const std::string tooLong(300, 'n');
  const std::string mandatory = "Invalid argument(s): Option keyPath is mandatory.\n";
  expectTranscripts({
      {{"sign", "--psdkPath", "sdk", "--rpmPath", "", "--keyPath", key, "--certPath", cert},
       "",
       "Error: FileSystemException: RPM file does not exist., path = ''\n",
       1,
       logged()},
      {{"sign", "--psdkPath", "sdk", "--rpmPath", "missing.rpm"},
       "",
       "Error: FileSystemException: RPM file does not exist., path = 'missing.rpm'\n",
       1,
       logged()},
      {{"sign", "--psdkPath", "sdk", "--rpmPath", "folder.rpm", "--keyPath", key, "--certPath",
        cert},
       "",
       "Error: FileSystemException: RPM file does not exist., path = 'folder.rpm'\n",
       1,
       logged()},
      {{"sign", "--psdkPath", "sdk", "--rpmPath", rpm}, "", mandatory, 2, logged()},
      {{"sign", "--psdkPath", "sdk", "--rpmPath", rpm, "--keyPath", "k.pem", "--certPath", "c.pem"},
       "",
       "Error: FileSystemException: Key file does not exist, path = 'k.pem'\n",
       1,
       logged()},
      {{"sign", "--psdkPath", "sdk", "--rpmPath", rpm, "--keyPath", key, "--certPath", "c.pem"},
       "",
       "Error: FileSystemException: Cert file does not exist, path = 'c.pem'\n",
       1,
       logged()},
      {{"sign", "--rpmPath", rpm, "--keyPath", key, "--certPath", cert},
       "",
       "Invalid argument(s): Option psdkPath is mandatory.\n",
       2,
       logged()},
      {{"sign", "--psdkPath", "sdk", "--rpmPath", tooLong},
       "",
       "Error: FileSystemException: Cannot check existence of file, path = '" + tooLong +
           "' (OS Error: File name too long, errno = 36)\n",
       1,
       logged()},
      {{"sign", "--help", "--psdkPath", "sdk", "--rpmPath", rpm}, kSignUsage, "", 0, logged()},
  });
  // Every row runs with the call log switched on, so one SDK call by any of them, the help row
  // included, would have created this file.
  EXPECT_FALSE(fs::exists(folder / "calls.log"));
}

// A failure is told by the SDK's standard error, and the tool's own status is 1 whatever the SDK's
// was: the 7 of the second case does not show through.
TEST_F(TranscriptsTest, FailingSdkRunsStopTheCommand) {
  const std::vector<std::string> words{"sign",      "--psdkPath", "sdk",        "--rpmPath", rpm,
                                       "--keyPath", key,          "--certPath", cert};
  // The blank line in the expected text comes from two line feeds: the one that ends the SDK's
  // message, which is kept, and the one the tool adds. The second case below has no message and so
  // only one.
  expectTranscripts({{words, "", "Error: Exception: cannot delete\n\n", 1,
                      logged({{"STANDIN_PSDK_FAIL_ON", "delete"},
                              {"STANDIN_PSDK_STATUS", "1"},
                              {"STANDIN_PSDK_STDERR", "cannot delete\n"}})}});
  EXPECT_EQ(calls(), "<rpmsign-external><delete><demo/hello-1.0-1.noarch.rpm>\n");

  fs::remove(folder / "calls.log");
  expectTranscripts({{words, "", "Error: Exception: \n", 1,
                      logged({{"STANDIN_PSDK_FAIL_ON", "sign"}, {"STANDIN_PSDK_STATUS", "7"}})}});
  EXPECT_EQ(calls(),
            "<rpmsign-external><delete><demo/hello-1.0-1.noarch.rpm>\n"
            "<rpmsign-external><sign><--key=demo/demo-key.pem><--cert=demo/demo-cert.pem>"
            "<demo/hello-1.0-1.noarch.rpm>\n");
}

// The delete run has removed the good signature by the time the signer
// refuses the key; the package gets it back.
TEST_F(TranscriptsTest, AKeyThatDoesNotMatchTheCertificateLeavesTheSignatureInPlace) {
  ASSERT_EQ(ProcessRunner()
                .runCommand("/usr/bin/openssl", {"genrsa", "-out", "other-key.pem", "2048"})
                .exitCode,
            0);
  // The package needs a good signature first, or there would be nothing for the failed sign to
  // lose and the comparison below would prove little.
  ASSERT_EQ(run(signWords).exitCode, 0);
  const PackageState signedOnce = stateOf(rpm);
  expectTranscripts({{{"sign", "--psdkPath", "sdk", "--rpmPath", rpm, "--keyPath", "other-key.pem",
                       "--certPath", cert},
                      "",
                      "Error: Exception: rpmsign-external: key other-key.pem does not belong to "
                      "the certificate demo/demo-cert.pem\n\n",
                      1}});
  expectSameState(signedOnce, stateOf(rpm), "wrong key");
  const RunResult check = verify(rpm);
  EXPECT_EQ(check.exitCode, 0) << check.standardError;
}

// A package path that starts with "-" reaches the signer behind "./", so
// that it cannot be read as an option, and is confirmed as typed.
TEST_F(TranscriptsTest, PackagePathsStartingWithADash) {
  // The first name would read as the signer's own --key= option, the second as a short option.
  // Both are given to the tool as --rpmPath=NAME, in one word, so that the dash does not start a
  // word of its own.
  for (const std::string name : {"--key=x.rpm", "-x.rpm"}) {
    fs::copy_file(rpm, name);
    fs::remove(folder / "calls.log");
    expectTranscripts(
        {{{"sign", "--psdkPath", "sdk", "--rpmPath=" + name, "--keyPath", key, "--certPath", cert},
          "RPM signed successfully: " + name + "\n",
          "",
          0,
          logged()}});
    EXPECT_EQ(calls(), "<rpmsign-external><delete><./" + name +
                           ">\n"
                           "<rpmsign-external><sign><--key=demo/demo-key.pem>"
                           "<--cert=demo/demo-cert.pem><./" +
                           name + ">\n");
    // The check hands the name to the signer itself, so it has to add the "./" that the tool adds
    // for its own calls.
    const RunResult check = verify("./" + name);
    EXPECT_EQ(check.exitCode, 0) << name << ": " << check.standardError;
  }
}

// The command in the message is the delete run, the first of the two, so the failure is met there
// and the sign run is not tried. The program's path is the --psdkPath value with "/sdk-chroot"
// added.
TEST_F(TranscriptsTest, MissingEntryProgramIsAProcessStartFailure) {
  expectTranscripts(
      {{{"sign", "--psdkPath", "nowhere", "--rpmPath", rpm, "--keyPath", key, "--certPath", cert},
        "",
        "Error: ProcessException: No such file or directory\n"
        "  Command: nowhere/sdk-chroot rpmsign-external delete "
        "demo/hello-1.0-1.noarch.rpm\n",
        1}});
}

// psdk-targets against a listing that each row's stand-in SDK prints.
class TargetsTest : public EndToEndTest {
 protected:
  std::map<std::string, std::string> listing(const std::string& text,
                                             std::map<std::string, std::string> environment = {}) {
    // Each call needs a file of its own: a table calls this for all its rows before
    // expectTranscripts runs the first one, so with a shared name every row would read the last
    // text written.
    const fs::path path = folder / ("listing-" + std::to_string(++listings) + ".txt");
    write(path, text);
    environment["STANDIN_PSDK_LISTING"] = path.string();
    return environment;
  }
  // Raised before use, so the first file is listing-1.txt. Each test has a new fixture and counts
  // afresh.
  int listings = 0;
};

TEST_F(TargetsTest, WorkedExample) {
  const auto sdk = listing(
      "Demo-5.1.3.85-base-aarch64\n"
      "Demo-5.0.0.60-base-armv7hl\n"
      "Demo-4.0.2.303-base-aarch64\n"
      "Demo-5.1.3.85-base-aarch64.default\n"
      "Demo-5.0.0.60-base-aarch64\n");
  const std::vector<std::string> base{"psdk-targets", "--psdkPath", "sdk"};
  // Takes a copy of the base words each time, so no row's options reach the next.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> words = base;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  expectTranscripts({
      {base,
       "Demo-5.1.3.85-base-aarch64\nDemo-4.0.2.303-base-aarch64\nDemo-5.0.0.60-base-aarch64\n"
       "Demo-5.0.0.60-base-armv7hl\n",
       "", 0, sdk},
      {with({"--no-json"}),
       "Demo-5.1.3.85-base-aarch64\nDemo-4.0.2.303-base-aarch64\nDemo-5.0.0.60-base-aarch64\n"
       "Demo-5.0.0.60-base-armv7hl\n",
       "", 0, sdk},
      {with({"--json"}),
       "{\"result\":[\"Demo-5.1.3.85-base-aarch64\",\"Demo-4.0.2.303-base-aarch64\","
       "\"Demo-5.0.0.60-base-aarch64\",\"Demo-5.0.0.60-base-armv7hl\"]}\n",
       "", 0, sdk},
      {with({"--target-platform", "arm64"}), "Demo-5.1.3.85-base-aarch64\n", "", 0, sdk},
      {with({"--target-platform", "arm64", "--json"}),
       "{\"result\":[\"Demo-5.1.3.85-base-aarch64\"]}\n", "", 0, sdk},
      {with({"--target-platform", "arm"}), "Demo-5.0.0.60-base-armv7hl\n", "", 0, sdk},
      {with({"--target-platform", "x64"}), "",
       "Error: Exception: No psdk target found for platform x64. Avaliable PSDK targets:\n"
       "[Demo-5.1.3.85-base-aarch64, Demo-4.0.2.303-base-aarch64, Demo-5.0.0.60-base-aarch64, "
       "Demo-5.0.0.60-base-armv7hl]\n",
       1, sdk},
  });
}

TEST_F(TargetsTest, Listings) {
  const std::vector<std::string> all{"psdk-targets", "--psdkPath", "sdk"};
  const std::vector<std::string> json{"psdk-targets", "--psdkPath", "sdk", "--json"};
  const std::vector<std::string> arm{"psdk-targets", "--psdkPath", "sdk", "--target-platform",
                                     "arm"};
  const std::vector<std::string> arm64{"psdk-targets", "--psdkPath", "sdk", "--target-platform",
                                       "arm64"};
  // With CRLF line ends, the place of a ".default" line matters. As the last line it is dropped,
  // but with another line after it, it is kept and its "arm.default" is refused as a platform.
  expectTranscripts({
      {all, "\n", "", 0, listing("")},
      {json, "{\"result\":[]}\n", "", 0, listing(" \n\n")},
      {arm, "",
       "Error: Exception: No psdk target found for platform arm. Avaliable PSDK targets:\n[]\n", 1,
       listing("")},
      {arm64, "Demo-5.1.3.85-b-aarch64\n", "", 0,
       listing("Demo-5.1.3.85-a-aarch64\nDemo-5.1.3.85-b-aarch64\nDemo-5.0-c-aarch64\n")},
      {arm64, "Demo-5.10.0.1-base-aarch64\n", "", 0,
       listing("Demo-5.9.0.1-base-aarch64\nDemo-5.10.0.1-base-aarch64\n")},
      {all, "A-1-arm\nB-2-arm64\n", "", 0, listing("A-1-arm\r\nB-2-arm64\r\n")},
      {all, "A-1-arm\n", "", 0, listing("A-1-arm\r\nA-1-arm.default\r\n")},
      {all, "", "Error: Exception: Unknown platform arm.default\n", 1,
       listing("A-1-arm.default\r\nB-2-arm\r\n")},
      {all, "A-1-arm\n", "", 0, listing("A-1-arm\n@@@@@\nB-1-nosuch\n")},
      {all, "", "Error: Exception: Unknown platform mips\n", 1, listing("A-1-arm\nA-1-mips\n")},
      {all, "", "Error: FormatException: Invalid radix-10 number (at character 1)\n1x\n^\n\n", 1,
       listing("Demo-5.1x-base-aarch64\n")},
      {all, "",
       "Error: Exception: Target aarch64 has no version: expected a name like "
       "Demo-5.1.3.85-base-aarch64\n",
       1, listing("aarch64\n")},
      {all, "Ignored-1-x64\n", "", 0,
       listing("Ignored-1-x64\n", {{"STANDIN_PSDK_BANNER", "Welcome to the SDK\n"}})},
      {all, "", "Error: FormatException: Invalid UTF-8 byte (at offset 14)\n", 1,
       listing("A-1-arm\n\xff-1-arm\n")},
  });
}

TEST_F(TargetsTest, NamesAreEscapedOnlyInJson) {
  // JSON escapes the quote, the backslash and the control byte 0x01, but leaves the slash, 0x7f
  // and the UTF-8 letter as they are. In these literals a hex escape runs on over any hex digit
  // that follows, so the character after each one must not be such a digit; here it is "-", "/" or
  // another escape.
  const auto sdk = listing("Say\"hi\\there\x01-1-arm\nCaf\xc3\xa9/\x7f-2-arm\n");
  expectTranscripts({
      {{"psdk-targets", "--psdkPath", "sdk"},
       "Say\"hi\\there\x01-1-arm\nCaf\xc3\xa9/\x7f-2-arm\n",
       "",
       0,
       sdk},
      {{"psdk-targets", "--psdkPath", "sdk", "--json"},
       "{\"result\":[\"Say\\\"hi\\\\there\\u0001-1-arm\",\"Caf\xc3\xa9/\x7f-2-arm\"]}\n",
       "",
       0,
       sdk},
  });
}

// A listing of some megabytes: it is captured in many reads, and the answer
// goes out in many writes, all names in order, escaped in JSON. Of several
// targets that share the highest version, far more than a short list holds,
// the one listed last wins.
TEST_F(TargetsTest, ALongListing) {
  const char* const words[] = {"x86_64", "aarch64", "armv7hl"};
  std::string text;
  std::map<std::string, std::vector<std::string>> byArch;
  std::vector<std::string> archOrder;
  // Adds a name to the input and to the expected groups at once. archOrder notes an architecture
  // only when it is new, since the map would otherwise give them in alphabetical order.
  auto add = [&](const std::string& name, const std::string& arch) {
    text += name + "\n";
    if (!byArch.contains(arch)) archOrder.push_back(arch);
    byArch[arch].push_back(name);
  };
  for (int i = 0; i < 200000; ++i) {
    const std::string arch = words[i % 3];
    add("Demo-" + std::to_string(1 + i % 8) + "." + std::to_string(i % 13) + ".0." +
            std::to_string(i) + "-base-" + arch,
        arch);
    if (i % 40000 == 1) add("Top-9.9.9.9-" + std::to_string(i) + "-aarch64", "aarch64");
    // These four lines, each with a blank one after it, go into the input without add, because
    // neither may appear in the output.
    if (i % 50000 == 7) text += "Demo-9.9.9.9-base-aarch64.default\n\n";
  }
  add("Say\"hi-1-armv7hl", "armv7hl");

  std::string plain;
  std::string json = "{\"result\":[";
  for (const std::string& arch : archOrder) {
    for (const std::string& name : byArch[arch]) {
      plain += name + "\n";
      json += '"';
      // The quote is the only character escaped here because no name in this test holds a
      // backslash or a control character; one that did would need its escape added.
      for (const char c : name) json += c == '"' ? std::string("\\\"") : std::string(1, c);
      json += "\",";
    }
  }
  // Overwrites the comma after the last name. This relies on at least one name, since with none it
  // would replace the opening bracket.
  json.back() = ']';
  json += "}\n";

  const auto sdk = listing(text);
  expectTranscripts({
      {{"psdk-targets", "--psdkPath", "sdk"}, plain, "", 0, sdk},
      {{"psdk-targets", "--psdkPath", "sdk", "--json"}, json, "", 0, sdk},
      {{"psdk-targets", "--psdkPath", "sdk", "--target-platform", "arm64"},
       "Top-9.9.9.9-160001-aarch64\n",
       "",
       0,
       sdk},
  });
}

// Nothing is printed before the whole listing has been read and found
// good, however many names come before its bad line.
TEST_F(TargetsTest, AFailureOnTheLastLinePrintsNoName) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "Demo-5.1.3." + std::to_string(i) + "-base-aarch64\n";
  // The bad line's version splits at the dots into "5" and "1x", and the second part is not a
  // number. All three forms of the command must fail alike, even the one that prints a single
  // target.
  const auto sdk = listing(text + "Demo-5.1x-base-aarch64\n");
  const std::string failure =
      "Error: FormatException: Invalid radix-10 number (at character 1)\n1x\n^\n\n";
  expectTranscripts({
      {{"psdk-targets", "--psdkPath", "sdk"}, "", failure, 1, sdk},
      {{"psdk-targets", "--psdkPath", "sdk", "--json"}, "", failure, 1, sdk},
      {{"psdk-targets", "--psdkPath", "sdk", "--target-platform", "arm64"}, "", failure, 1, sdk},
  });
}

// A bad line is told only when the run itself went well: a failed run and
// a standard output that is no UTF-8 are told in its place.
TEST_F(TargetsTest, TheRunsOwnFailuresComeFirst) {
  const fs::path failing = folder / "failing-sdk";
  fs::create_directory(failing);
  // This entry program prints the marker and a target of an unknown platform, then fails with
  // status 3. Had it ended with 0, the answer would be "Unknown platform mips".
  write(failing / "sdk-chroot",
        "#!/bin/sh\nprintf '@@@@@\\nA-1-mips\\n'\necho 'sb2 broke' >&2\nexit 3\n");
  // Without the execute permission the program could not be started, and the test would meet a
  // start failure in place of a failed run.
  fs::permissions(failing / "sdk-chroot", fs::perms(0755));
  // The second row's listing also holds the unknown "mips", yet the encoding is told. The offset
  // is 6 bytes of marker line plus 9 of "A-1-mips\n".
  expectTranscripts({
      {{"psdk-targets", "--psdkPath", "failing-sdk"}, "", "Error: Exception: sb2 broke\n\n", 1},
      {{"psdk-targets", "--psdkPath", "sdk"},
       "",
       "Error: FormatException: Invalid UTF-8 byte (at offset 15)\n",
       1,
       listing("A-1-mips\n\xff\n")},
  });
}

TEST_F(TargetsTest, FailingListingRunReportsItsErrorText) {
  const std::map<std::string, std::string> broken{
      {"STANDIN_PSDK_STATUS", "3"},
      {"STANDIN_PSDK_STDERR", "sb2 broke\n"},
      {"STANDIN_PSDK_LOG", (folder / "calls.log").string()}};
  // The last row shows that the path is joined as typed: "nowhere/" gives "nowhere//sdk-chroot".
  expectTranscripts({
      {{"psdk-targets", "--psdkPath", "sdk"}, "", "Error: Exception: sb2 broke\n\n", 1, broken},
      // The SDK is asked before the platform is looked at.
      {{"psdk-targets", "--psdkPath", "sdk", "--target-platform", "x64"},
       "",
       "Error: Exception: sb2 broke\n\n",
       1,
       broken},
      {{"psdk-targets", "--psdkPath", "nowhere/"},
       "",
       "Error: ProcessException: No such file or directory\n"
       "  Command: nowhere//sdk-chroot bash -c echo @@@@@ && sb2-config -l\n",
       1},
  });
  EXPECT_EQ(read(folder / "calls.log"),
            "<bash><-c><echo @@@@@ && sb2-config -l>\n<bash><-c><echo @@@@@ && sb2-config -l>\n");
}

}  // namespace
}  // namespace dravelin
