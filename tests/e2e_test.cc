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

TEST_F(TranscriptTest, UsageTexts) {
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

TEST_F(TranscriptTest, CommandLineFailures) {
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

TEST_F(TranscriptTest, OutputThatCannotBeWrittenFails) {
  // A full disk, and a pipe whose only reader is gone: the fifo is opened
  // for reading and writing, then its reading end is closed again.
  for (const char* redirect : {"> /dev/full", "3<>fifo 4>fifo 3<&- >&4"}) {
    const RunResult result = ProcessRunner().runCommand(
        "/bin/bash",
        {"-c", "mkfifo fifo; \"$0\" --help " + std::string(redirect) + "; echo \"status $?\" >&2",
         DRAVELIN_BINARY});
    EXPECT_TRUE(result.standardError.starts_with("dravelin: cannot write standard output: "))
        << redirect << ": " << result.standardError;
    EXPECT_TRUE(result.standardError.ends_with("\nstatus 1\n")) << redirect;
    fs::remove("fifo");
  }
}

TEST_F(SignTest, SignsThePackageInPlace) {
  const std::string before = read(rpm);
  expectTranscripts(
      {{{"sign", "--psdkPath", "sdk", "--rpmPath", rpm, "--keyPath", key, "--certPath", cert},
        "RPM signed successfully: demo/hello-1.0-1.noarch.rpm\n",
        "",
        0,
        logged()}});
  EXPECT_EQ(calls(),
            "<rpmsign-external><delete><demo/hello-1.0-1.noarch.rpm>\n"
            "<rpmsign-external><sign><--key=demo/demo-key.pem><--cert=demo/demo-cert.pem>"
            "<demo/hello-1.0-1.noarch.rpm>\n");
  EXPECT_NE(read(rpm), before);
  const RunResult check =
      ProcessRunner().runCommand("sdk/bin/rpmsign-external", {"verify", "--cert=" + cert, rpm});
  EXPECT_EQ(check.exitCode, 0) << check.standardError;
}

TEST_F(SignTest, PathsArriveAsTyped) {
  fs::copy_file(key, "my key.pem");
  fs::create_symlink(fs::absolute(cert), "cert-link.pem");
  expectTranscripts({{{"sign", "--psdkPath", "sdk/", "--rpmPath", rpm, "--keyPath", "my key.pem",
                       "--certPath", "cert-link.pem"},
                      "RPM signed successfully: demo/hello-1.0-1.noarch.rpm\n",
                      "",
                      0,
                      logged()}});
  EXPECT_EQ(calls(),
            "<rpmsign-external><delete><demo/hello-1.0-1.noarch.rpm>\n"
            "<rpmsign-external><sign><--key=my key.pem><--cert=cert-link.pem>"
            "<demo/hello-1.0-1.noarch.rpm>\n");
}

TEST_F(SignTest, FilesAreCheckedBeforeAnySdkProgramRuns) {
  fs::create_directory("folder.rpm");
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
  EXPECT_FALSE(fs::exists(folder / "calls.log"));
}

TEST_F(SignTest, FailingSdkRunsStopTheCommand) {
  const std::vector<std::string> words{"sign",      "--psdkPath", "sdk",        "--rpmPath", rpm,
                                       "--keyPath", key,          "--certPath", cert};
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
TEST_F(SignTest, AKeyThatDoesNotMatchTheCertificateLeavesTheSignatureInPlace) {
  ASSERT_EQ(ProcessRunner()
                .runCommand("/usr/bin/openssl", {"genrsa", "-out", "other-key.pem", "2048"})
                .exitCode,
            0);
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

// Whichever way signing fails, the package ends as it was, in the same file,
// the failure is reported as ever, and no copy is left beside the package or
// in the state folder.
TEST_F(SignTest, FailedSigningLeavesThePackageAsItWas) {
  struct Failing {
    const char* label;
    std::map<std::string, std::string> environment;
    std::string err;
  };
  const std::string halfway =
      "Error: Exception: rpmsign-external: stopped halfway through writing "
      "demo/hello-1.0-1.noarch.rpm\n\n";
  const Failing cases[] = {
      {"delete run fails",
       {{"STANDIN_PSDK_FAIL_ON", "delete"},
        {"STANDIN_PSDK_STATUS", "1"},
        {"STANDIN_PSDK_STDERR", "cannot delete\n"}},
       "Error: Exception: cannot delete\n\n"},
      {"delete run stops halfway",
       {{"STANDIN_PSDK_FAULT", "fail"}, {"STANDIN_PSDK_FAULT_ON", "delete"}},
       halfway},
      {"sign run fails",
       {{"STANDIN_PSDK_FAIL_ON", "sign"}, {"STANDIN_PSDK_STATUS", "7"}},
       "Error: Exception: \n"},
      {"sign run stops halfway",
       {{"STANDIN_PSDK_FAULT", "fail"}, {"STANDIN_PSDK_FAULT_ON", "sign"}},
       halfway},
      {"sign run killed halfway",
       {{"STANDIN_PSDK_FAULT", "kill"}, {"STANDIN_PSDK_FAULT_ON", "sign"}},
       "Error: Exception: \n"},
  };
  signWithTheStandIn(rpm);
  fs::permissions(rpm, fs::perms(0640));
  fs::create_directory("state");
  const PackageState before = stateOf(rpm);
  const std::set<std::string> demoFiles = namesIn("demo");
  for (Failing c : cases) {
    c.environment["XDG_STATE_HOME"] = (folder / "state").string();
    const RunResult result = run(signWords, c.environment);
    EXPECT_EQ(result.standardOutput, "") << c.label;
    EXPECT_EQ(result.standardError, c.err) << c.label;
    EXPECT_EQ(result.exitCode, 1) << c.label;
    expectSameState(before, stateOf(rpm), c.label);
    EXPECT_EQ(namesIn("demo"), demoFiles) << c.label;
    EXPECT_TRUE(namesIn("state").empty()) << c.label;
  }
}

TEST_F(SignTest, OriginalBytesThatCannotBePutBackAreKeptAndNamed) {
  signWithTheStandIn(rpm);
  const std::string signedOnce = read(rpm);
  const RunResult result =
      run(signWords, {{"STANDIN_PSDK_FAULT", "swap"}, {"STANDIN_PSDK_FAULT_ON", "sign"}});
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.exitCode, 1);
  const std::string copy = "demo/.hello-1.0-1.noarch.rpm.dravelin-backup";
  EXPECT_EQ(result.standardError,
            "Error: Exception: rpmsign-external: replaced demo/hello-1.0-1.noarch.rpm by a "
            "folder\n\n"
            "The package's original bytes could not be put back (OS Error: Is a directory, "
            "errno = 21) and are kept in " +
                copy + ". Put them back with: cp -- " + copy + " " + rpm + " && rm -- " + copy +
                "\n");
  EXPECT_TRUE(read(copy) == signedOnce) << "the kept copy differs from the package";
}

// The package's folder takes no new file (immutable for root, mode 0555 for
// anyone else), while the package itself can be written: the copy has no
// other place, so nothing runs and nothing changes.
TEST_F(SignTest, PackageFolderThatCannotTakeTheCopy) {
  const PackageState before = stateOf(rpm);
  const std::set<std::string> demoFiles = namesIn("demo");
  RunResult result;
  {
    const FolderThatTakesNoFile closed("demo");
    if (!closed.reason().empty()) GTEST_SKIP() << closed.reason();
    result = run(signWords, logged());
  }
  const std::string error =
      getuid() == 0 ? "Operation not permitted, errno = 1" : "Permission denied, errno = 13";
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "Error: FileSystemException: Cannot keep a copy of the RPM file, path = '" + rpm +
                "' (OS Error: " + error +
                ")\nIts copy can only be kept beside it, as "
                "demo/.hello-1.0-1.noarch.rpm.dravelin-backup: make room there, or let this "
                "account write that folder\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(fs::exists("calls.log"));
  expectSameState(before, stateOf(rpm), "refused");
  EXPECT_EQ(namesIn("demo"), demoFiles);
}

// A package path that starts with "-" reaches the signer behind "./", so
// that it cannot be read as an option, and is confirmed as typed.
TEST_F(SignTest, PackagePathsStartingWithADash) {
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
    const RunResult check = verify("./" + name);
    EXPECT_EQ(check.exitCode, 0) << name << ": " << check.standardError;
  }
}

TEST_F(SignTest, MissingEntryProgramIsAProcessStartFailure) {
  expectTranscripts(
      {{{"sign", "--psdkPath", "nowhere", "--rpmPath", rpm, "--keyPath", key, "--certPath", cert},
        "",
        "Error: ProcessException: No such file or directory\n"
        "  Command: nowhere/sdk-chroot rpmsign-external delete "
        "demo/hello-1.0-1.noarch.rpm\n",
        1}});
}

// A tool cancelled while an SDK program runs: the stand-in's entry program
// sleeps before the run, and the test signals the tool once it sleeps.
class CancelTest : public SignTest {
 protected:
  CancelTest() { fs::create_directory("state"); }

  std::map<std::string, std::string> sleepingOn(const std::string& run,
                                                const std::string& seconds) const {
    fs::remove(pidFile);
    fs::remove(folder / "calls.log");
    return logged({{"STANDIN_PSDK_SLEEP", seconds},
                   {"STANDIN_PSDK_SLEEP_ON", run},
                   {"STANDIN_PSDK_PIDFILE", pidFile.string()},
                   {"XDG_STATE_HOME", (folder / "state").string()}});
  }

  // The stand-in's sleeping program once it sleeps and the entry program
  // relays signals to it; 0 when it does not come to that. The pid file is
  // written once the relay is in place, and the program ends on SIGINT only
  // once it runs sleep.
  pid_t sleepingProgram() const {
    pid_t pid = 0;
    const bool sleeps = eventually([&] {
      const std::string text = read(pidFile);
      if (!text.ends_with('\n')) return false;
      pid = std::stoi(text);
      return read("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    });
    return sleeps ? pid : 0;
  }

  static bool isGone(pid_t pid) { return whenEnded(pid, std::chrono::seconds(5)); }

  const fs::path pidFile = folder / "sleeper.pid";
};

TEST_F(CancelTest, CancellingSignalReachesTheRunningProgramAndEndsTheTool) {
  const std::string listingCall = "<bash><-c><echo @@@@@ && sb2-config -l>\n";
  const std::string deleteCall = "<rpmsign-external><delete><demo/hello-1.0-1.noarch.rpm>\n";
  const std::string signCall =
      "<rpmsign-external><sign><--key=demo/demo-key.pem><--cert=demo/demo-cert.pem>"
      "<demo/hello-1.0-1.noarch.rpm>\n";
  struct Run {
    const char* label;
    std::vector<std::string> words;
    // The argument that picks the run that sleeps.
    std::string sleepOn;
    // The SDK calls made: none after the cancelled one.
    std::string calls;
  };
  const Run runs[] = {
      {"listing", {"psdk-targets", "--psdkPath", "sdk"}, "bash", listingCall},
      {"sign, delete run", signWords, "delete", deleteCall},
      {"sign, sign run", signWords, "sign", deleteCall + signCall},
  };
  // Signed already, so that the delete run changes the package.
  signWithTheStandIn(rpm);
  const PackageState before = stateOf(rpm);
  const std::set<std::string> demoFiles = namesIn("demo");
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    for (const Run& run : runs) {
      SCOPED_TRACE(std::string(strsignal(signalNumber)) + ", " + run.label);
      StartedTool tool(run.words, sleepingOn(run.sleepOn, "30"));
      const pid_t sleeper = sleepingProgram();
      ASSERT_GT(sleeper, 0) << "the SDK program did not start sleeping";
      ASSERT_EQ(kill(tool.pid(), signalNumber), 0);
      // Well within the sleep: a program that was not signalled still
      // sleeps, and the tool waits for it.
      const std::optional<int> status = tool.end(std::chrono::seconds(20));
      ASSERT_TRUE(status) << "the tool did not end";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signalNumber)
          << "status " << *status;
      EXPECT_TRUE(isGone(sleeper));
      EXPECT_FALSE(tool.leftSomethingBehind());
      EXPECT_EQ(read("out"), "");
      EXPECT_EQ(read("err"), "");
      EXPECT_EQ(calls(), run.calls);
      expectSameState(before, stateOf(rpm), run.label);
      EXPECT_EQ(namesIn("demo"), demoFiles);
      EXPECT_TRUE(namesIn("state").empty());
    }
  }
}

// A signal ignored when the tool started, as nohup ignores SIGHUP, is not the
// tool's: the run goes on to its usual end.
TEST_F(CancelTest, SignalIgnoredAtStartDoesNotCancel) {
  StartedTool tool(signWords, sleepingOn("sign", "2"), SIGHUP);
  ASSERT_GT(sleepingProgram(), 0) << "the SDK program did not start sleeping";
  ASSERT_EQ(kill(tool.pid(), SIGHUP), 0);
  const std::optional<int> status = tool.end(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_FALSE(tool.leftSomethingBehind());
  EXPECT_EQ(read("out"), "RPM signed successfully: demo/hello-1.0-1.noarch.rpm\n");
  EXPECT_EQ(read("err"), "");
  const RunResult check = verify(rpm);
  EXPECT_EQ(check.exitCode, 0) << check.standardError;
}

// The SDK's processes as a real machine runs them: an entry program written
// by each test in front of the stand-in's ("sdk/standin-chroot"), which may
// leave a helper running, run its program as a child, trap signals or stop.
constexpr const char* kWaitingNotice = "Cancelled: waiting for the SDK program to end\n";

class SdkProcessesTest : public CancelTest {
 protected:
  SdkProcessesTest() {
    fs::rename(folder / "sdk" / "sdk-chroot", folder / "sdk" / "standin-chroot");
    // No core file of a tool ended by SIGQUIT lands anywhere.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
  }

  // Makes `body` the SDK's entry program; "$standin" names the stand-in's.
  void entryProgram(const std::string& body) const {
    const fs::path path = folder / "sdk" / "sdk-chroot";
    write(path, "#!/bin/bash\nstandin=\"$(dirname \"$0\")/standin-chroot\"\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // The process group and the state letter of a living process.
  static std::pair<pid_t, char> groupAndState(pid_t pid) {
    const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return {0, '?'};
    std::istringstream fields(stat.substr(end + 2));
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    return {group, state};
  }

  static bool isGroupGone(pid_t group) {
    return eventually([&] { return kill(-group, 0) != 0 && errno == ESRCH; },
                      std::chrono::seconds(5));
  }

  const fs::path helperPid = folder / "helper.pid";
  const fs::path entryPid = folder / "entry.pid";
  const std::vector<std::string> targetsWords{"psdk-targets", "--psdkPath", "sdk"};
};

// A helper that the entry program starts in the background and that keeps
// its standard output and error open (an agent, a session server) neither
// delays the run nor hides its result. The listing leaves it running; a
// sign leaves nothing of its runs that could write into the package, but a
// daemon that left the run's session (gpg-agent with its cached
// passphrase) stays.
TEST_F(SdkProcessesTest, HelperHoldingThePipesDelaysNothing) {
  signWithTheStandIn(rpm);
  entryProgram("exec \"$standin\" \"$@\"\n");
  const RunResult plain = run(targetsWords);
  ASSERT_EQ(plain.exitCode, 0) << plain.standardError;
  struct Row {
    const char* label;
    std::vector<std::string> words;
    std::string helper;
    std::string out;
    bool stays;
  };
  const std::string signedLine = "RPM signed successfully: " + rpm + "\n";
  const Row rows[] = {
      {"listing", targetsWords, "sleep 120", std::string(plain.standardOutput), true},
      {"sign", signWords, "sleep 120", signedLine, false},
      {"sign, a daemon in a session of its own", signWords, "setsid sleep 120", signedLine, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(helperPid);
    entryProgram(row.helper + " &\necho $! >\"" + helperPid.string() +
                 "\"\nexec \"$standin\" \"$@\"\n");
    StartedTool tool(row.words, logged());
    const std::optional<int> status = tool.end(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the tool did not end";
    const pid_t helper = writtenPid(helperPid);
    ASSERT_GT(helper, 0);
    // Still asleep: the tool did not wait for it. Or ended and reaped by
    // the tool, which adopted it.
    EXPECT_EQ(isRunning(helper), row.stays)
        << (row.stays ? "the helper ended before the tool" : "the helper of a sign run runs on");
    kill(helper, SIGKILL);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(read("out"), row.out);
    EXPECT_EQ(read("err"), "");
  }
  const RunResult check = verify(rpm);
  EXPECT_EQ(check.exitCode, 0) << check.standardError;
}

// Cancelled, the run ends with the SDK program, and the helper with it:
// it got the signal too, and one that ignores it, as a background job
// ignores SIGINT, is killed once the SDK program has ended. The helper
// leaves its parent, as a daemon does; a bash that is still the parent of a
// job that ignores SIGINT would not end on SIGINT itself until that job has.
TEST_F(SdkProcessesTest, HelperHoldingThePipesDoesNotHoldACancellation) {
  signWithTheStandIn(rpm);
  const PackageState before = stateOf(rpm);
  entryProgram("(sleep 120 & echo $! >\"" + helperPid.string() +
               "\")\n"
               "exec \"$standin\" \"$@\"\n");
  struct Row {
    const char* label;
    std::vector<std::string> words;
    std::string sleepOn;
  };
  const Row rows[] = {{"listing", targetsWords, "bash"}, {"sign", signWords, "sign"}};
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(strsignal(signalNumber)) + ", " + row.label);
      fs::remove(helperPid);
      StartedTool tool(row.words, sleepingOn(row.sleepOn, "60"));
      ASSERT_GT(sleepingProgram(), 0) << "the SDK program did not start sleeping";
      const pid_t helper = writtenPid(helperPid);
      ASSERT_GT(helper, 0);
      const pid_t group = groupAndState(helper).first;
      ASSERT_EQ(kill(tool.pid(), signalNumber), 0);
      const std::optional<int> status = tool.end(std::chrono::seconds(30));
      ASSERT_TRUE(status) << "the tool did not end";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signalNumber)
          << "status " << *status;
      EXPECT_TRUE(isGone(helper));
      EXPECT_TRUE(isGroupGone(group));
      EXPECT_EQ(read("out"), "");
      expectSameState(before, stateOf(rpm), row.label);
    }
  }
}

// The listing program under `bash -c`, below an entry program that runs its
// program as a child and passes nothing on: a signal to the tool's pid (what
// an IDE's stop sends) or to its whole process group (a tree kill, timeout)
// reaches each process of the SDK run exactly once, and the tool ends with
// them, long before the listing would have ended on its own.
TEST_F(SdkProcessesTest, CancellationReachesEveryProcessOfTheRunOnce) {
  const fs::path counts = folder / "counts";
  const fs::path listerPid = folder / "lister.pid";
  entryProgram("trap 'echo entry >>\"" + counts.string() +
               "\"' TERM\n"
               "\"$standin\" \"$@\" &\n"
               "child=$!\n"
               "wait $child\n"
               "while kill -0 $child 2>/dev/null; do wait $child; done\n");
  write(folder / "sdk" / "bin" / "sb2-config",
        "#!/bin/bash\n"
        "trap 'echo sb2-config >>\"" +
            counts.string() +
            "\"; exit 143' TERM\n"
            "sleep 60 &\n"
            "echo $$ >\"" +
            listerPid.string() +
            "\"\n"
            "wait\n");
  for (const bool wholeGroup : {false, true}) {
    SCOPED_TRACE(wholeGroup ? "sent to the tool's process group" : "sent to the tool");
    fs::remove(counts);
    fs::remove(listerPid);
    StartedTool tool(targetsWords, {});
    const pid_t lister = writtenPid(listerPid);
    ASSERT_GT(lister, 0) << "the listing program did not start";
    const pid_t group = groupAndState(lister).first;
    ASSERT_EQ(kill(wholeGroup ? -tool.pid() : tool.pid(), SIGTERM), 0);
    const std::optional<int> status = tool.end(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the tool did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
    EXPECT_TRUE(isGroupGone(group));
    std::vector<std::string> got;
    std::istringstream lines(read(counts));
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"entry", "sb2-config"}));
    EXPECT_EQ(read("out"), "");
    // A loaded machine may take a second to end them.
    const std::string err = read("err");
    EXPECT_TRUE(err.empty() || err == kWaitingNotice) << err;
  }
}

// An SDK program that stopped itself (SIGSTOP, or SIGTTIN reading a terminal
// it may not read) is continued after the signal, so that it can end.
TEST_F(SdkProcessesTest, StoppedProgramIsContinuedToHearTheSignal) {
  signWithTheStandIn(rpm);
  const PackageState before = stateOf(rpm);
  entryProgram("echo $$ >\"" + entryPid.string() +
               "\"\n"
               "kill -STOP $$\n"
               "exec \"$standin\" \"$@\"\n");
  for (const auto& words : {targetsWords, signWords}) {
    SCOPED_TRACE(words.front());
    fs::remove(entryPid);
    StartedTool tool(words, logged());
    const pid_t entry = writtenPid(entryPid);
    ASSERT_GT(entry, 0);
    ASSERT_TRUE(eventually([&] { return groupAndState(entry).second == 'T'; }))
        << "the entry program did not stop";
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
    const std::optional<int> status = tool.end(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the tool did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
    EXPECT_TRUE(isGone(entry));
    expectSameState(before, stateOf(rpm), words.front());
  }
}

// SIGQUIT (Ctrl-\ in a terminal) cancels as SIGINT does: the package is put
// back, and the tool ends by it. The signing program here ends on SIGQUIT;
// bash, the stand-in's, ignores it.
TEST_F(SdkProcessesTest, QuitCancelsLikeTheOtherSignals) {
  signWithTheStandIn(rpm);
  const PackageState before = stateOf(rpm);
  entryProgram(
      "if [[ $2 == sign ]]; then\n"
      "  echo $$ >\"" +
      entryPid.string() +
      "\"\n"
      "  exec sleep 60\n"
      "fi\n"
      "exec \"$standin\" \"$@\"\n");
  StartedTool tool(signWords, logged({{"XDG_STATE_HOME", (folder / "state").string()}}));
  const pid_t sleeper = writtenPid(entryPid);
  ASSERT_GT(sleeper, 0) << "the SDK program did not start";
  ASSERT_TRUE(
      eventually([&] { return read("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n"; }));
  ASSERT_EQ(kill(tool.pid(), SIGQUIT), 0);
  const std::optional<int> status = tool.end(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGQUIT) << "status " << *status;
  EXPECT_TRUE(isGone(sleeper));
  EXPECT_EQ(read("out"), "");
  // qemu-user reports a target that dumped core, as SIGQUIT's default
  // action does; the tool itself prints nothing.
  const std::string err = read("err");
  EXPECT_TRUE(err.empty() || err.starts_with("qemu: uncaught target signal 3")) << err;
  expectSameState(before, stateOf(rpm), "SIGQUIT");
  EXPECT_TRUE(namesIn("state").empty());
}

// An SDK program that takes its time to end on the signal: the tool waits
// for it, and says so once, so that nobody reaches for SIGKILL blindly.
TEST_F(SdkProcessesTest, SlowToEndProgramIsWaitedForAndTheWaitIsNamed) {
  entryProgram(
      "trap '' TERM\n"
      "echo $$ >\"" +
      entryPid.string() +
      "\"\n"
      "sleep 3\n"
      "exec \"$standin\" \"$@\"\n");
  StartedTool tool(targetsWords, {});
  const pid_t entry = writtenPid(entryPid);
  ASSERT_GT(entry, 0);
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  const std::optional<int> status = tool.end(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
  EXPECT_EQ(read("out"), "");
  EXPECT_EQ(read("err"), kWaitingNotice);
}

// A tool killed outright cannot pass anything on: the kernel tells the SDK
// program, which may then end instead of writing on unobserved.
TEST_F(SdkProcessesTest, ProgramHearsOfAToolKilledOutright) {
  const fs::path told = folder / "told";
  entryProgram("trap 'echo told >\"" + told.string() +
               "\"; kill $sleeper; exit 143' TERM\n"
               "sleep 60 &\n"
               "sleeper=$!\n"
               "echo $$ >\"" +
               entryPid.string() +
               "\"\n"
               "wait\n");
  StartedTool tool(targetsWords, {});
  const pid_t entry = writtenPid(entryPid);
  ASSERT_GT(entry, 0);
  ASSERT_EQ(kill(tool.pid(), SIGKILL), 0);
  ASSERT_TRUE(tool.end(std::chrono::seconds(30))) << "the tool did not end";
  EXPECT_TRUE(whenFolderShows(folder, [&] { return read(told) == "told\n"; }))
      << "the program was not told";
  EXPECT_TRUE(isGone(entry));
}

// psdk-targets against a listing that each row's stand-in SDK prints.
class TargetsTest : public TranscriptTest {
 protected:
  std::map<std::string, std::string> listing(const std::string& text,
                                             std::map<std::string, std::string> environment = {}) {
    const fs::path path = folder / ("listing-" + std::to_string(++listings) + ".txt");
    write(path, text);
    environment["STANDIN_PSDK_LISTING"] = path.string();
    return environment;
  }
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
    if (i % 50000 == 7) text += "Demo-9.9.9.9-base-aarch64.default\n\n";
  }
  add("Say\"hi-1-armv7hl", "armv7hl");

  std::string plain;
  std::string json = "{\"result\":[";
  for (const std::string& arch : archOrder) {
    for (const std::string& name : byArch[arch]) {
      plain += name + "\n";
      json += '"';
      for (const char c : name) json += c == '"' ? std::string("\\\"") : std::string(1, c);
      json += "\",";
    }
  }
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
  write(failing / "sdk-chroot",
        "#!/bin/sh\nprintf '@@@@@\\nA-1-mips\\n'\necho 'sb2 broke' >&2\nexit 3\n");
  fs::permissions(failing / "sdk-chroot", fs::perms(0755));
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
