// SPDX-License-Identifier: Apache-2.0
// End-to-end transcripts: the built binary run against the stand-in SDK in
// a temporary folder, each row a command line with the standard output,
// standard error and exit status it must give.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <utility>

#include "lib/file_descriptor.h"
#include "lib/process_runner.h"
#include "tests/test_support.h"

extern char** environ;

namespace dravelin {
namespace {

namespace fs = std::filesystem;

struct Transcript {
  std::vector<std::string> words;
  std::string out;
  std::string err;
  int64_t status = 0;
  // Variables for the stand-in SDK, set for this row only.
  std::map<std::string, std::string> environment = {};
};

const std::string kGlobalUsage =
    "Global options:\n"
    "-h, --help    Print this usage information\n"
    "\n"
    "Available commands:\n"
    "  psdk-targets   Output available targets\n"
    "  sign           Command for signing rpm package\n"
    "\n"
    "\n";

const std::string kSignUsage =
    "Command for signing rpm package\n"
    "\n"
    "Usage: sign [arguments]\n"
    "-h, --[no-]help               Print this usage information\n"
    "    --certPath (mandatory)    Path to the sign cert file\n"
    "    --keyPath (mandatory)     Path to the sign key file\n"
    "    --psdkPath (mandatory)    Path to the tavrin psdk directory\n"
    "    --rpmPath (mandatory)     Path to the rpm package file to be signed\n"
    "\n"
    "Run \"dravelin --help\" to see global options.\n";

const std::string kTargetsUsage =
    "Output available targets\n"
    "\n"
    "Usage: psdk-targets [arguments]\n"
    "-h, --[no-]help               Print this usage information\n"
    "    --psdkPath (mandatory)    Path to the tavrin psdk directory\n"
    "    --target-platform         [arm, arm64, x64]\n"
    "    --[no-]json               Output targets in JSON format\n"
    "\n"
    "Run \"dravelin --help\" to see global options.\n";

// Runs every row in a fresh temporary folder that holds a copy of the
// stand-in SDK ("sdk") and the demo files ("demo").
class TranscriptTest : public testing::Test {
 protected:
  TranscriptTest() {
    fs::copy(DRAVELIN_STANDIN_SDK, folder / "sdk", fs::copy_options::recursive);
    fs::copy(folder / "sdk" / "demo", folder / "demo", fs::copy_options::recursive);
  }

  RunResult run(const std::vector<std::string>& words,
                const std::map<std::string, std::string>& environment = {}) const {
    std::vector<std::string> arguments;
    for (const auto& [name, value] : environment) arguments.push_back(name + "=" + value);
    arguments.push_back(DRAVELIN_BINARY);
    arguments.insert(arguments.end(), words.begin(), words.end());
    return ProcessRunner().runCommand("/usr/bin/env", arguments);
  }

  void expectTranscripts(const std::vector<Transcript>& transcripts) const {
    for (const Transcript& t : transcripts) {
      std::string line = "dravelin";
      for (const auto& word : t.words) line += " <" + word + ">";
      const RunResult result = run(t.words, t.environment);
      EXPECT_EQ(result.standardOutput, t.out) << line;
      EXPECT_EQ(result.standardError, t.err) << line;
      EXPECT_EQ(result.exitCode, t.status) << line;
    }
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  const TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  const ScopedDirectory inFolder{folder};
};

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

// The sign command against the stand-in SDK, which records every call in
// "calls.log" and signs the package with the key and certificate.
class SignTest : public TranscriptTest {
 protected:
  std::string calls() const { return read(folder / "calls.log"); }
  std::map<std::string, std::string> logged(
      std::map<std::string, std::string> environment = {}) const {
    environment["STANDIN_PSDK_LOG"] = (folder / "calls.log").string();
    return environment;
  }

  // The bytes, the file and the mode of a package, which a failed signing
  // must leave as they were.
  struct PackageState {
    std::string bytes;
    ino_t inode = 0;
    mode_t mode = 0;
  };
  static PackageState stateOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return {read(path), status.st_ino, status.st_mode};
  }
  static void expectSameState(const PackageState& before, const PackageState& after,
                              const std::string& label) {
    EXPECT_TRUE(after.bytes == before.bytes) << label << ": the package's bytes changed";
    EXPECT_EQ(after.inode, before.inode) << label;
    EXPECT_EQ(after.mode, before.mode) << label;
  }
  static std::set<std::string> namesIn(const fs::path& path) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  void signWithTheStandIn(const std::string& package) const {
    const RunResult result = ProcessRunner().runCommand(
        "sdk/bin/rpmsign-external", {"sign", "--key=" + key, "--cert=" + cert, package});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
  }
  RunResult verify(const std::string& package) const {
    return ProcessRunner().runCommand("sdk/bin/rpmsign-external",
                                      {"verify", "--cert=" + cert, package});
  }

  const std::string rpm = "demo/hello-1.0-1.noarch.rpm";
  const std::string key = "demo/demo-key.pem";
  const std::string cert = "demo/demo-cert.pem";
  const std::vector<std::string> signWords{
      "sign", "--psdkPath", "sdk", "--rpmPath", rpm, "--keyPath", key, "--certPath", cert};
};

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
// in the temporary folder.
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
  fs::create_directory("tmp");
  const PackageState before = stateOf(rpm);
  const std::set<std::string> demoFiles = namesIn("demo");
  for (Failing c : cases) {
    c.environment["TMPDIR"] = (folder / "tmp").string();
    const RunResult result = run(signWords, c.environment);
    EXPECT_EQ(result.standardOutput, "") << c.label;
    EXPECT_EQ(result.standardError, c.err) << c.label;
    EXPECT_EQ(result.exitCode, 1) << c.label;
    expectSameState(before, stateOf(rpm), c.label);
    EXPECT_EQ(namesIn("demo"), demoFiles) << c.label;
    EXPECT_TRUE(namesIn("tmp").empty()) << c.label;
  }
}

TEST_F(SignTest, OriginalBytesThatCannotBePutBackAreKeptAndNamed) {
  signWithTheStandIn(rpm);
  const std::string signedOnce = read(rpm);
  const RunResult result =
      run(signWords, {{"STANDIN_PSDK_FAULT", "swap"}, {"STANDIN_PSDK_FAULT_ON", "sign"}});
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.exitCode, 1);
  const std::string failure =
      "Error: Exception: rpmsign-external: replaced demo/hello-1.0-1.noarch.rpm by a folder\n\n"
      "The package's original bytes could not be put back (OS Error: Is a directory, "
      "errno = 21) and are kept in ";
  const std::string err(result.standardError.view());
  ASSERT_TRUE(err.starts_with(failure)) << err;
  const std::string copy = err.substr(failure.size(), err.size() - failure.size() - 1);
  EXPECT_TRUE(
      std::regex_match(copy, std::regex(R"(demo/\.hello-1\.0-1\.noarch\.rpm\.dravelin-\w{6})")))
      << copy;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_TRUE(read(copy) == signedOnce) << "the kept copy differs from the package";
}

// The package is named through /proc/<pid>/fd/3, a descriptor that the
// tool's process holds: a regular file in a folder that takes no new file,
// for root as for anyone else.
TEST_F(SignTest, PackageFolderThatCannotTakeTheCopy) {
  struct Row {
    const char* label;
    std::string temporaryFolder;
    std::map<std::string, std::string> environment;
    std::string out;
    std::string err;
    int64_t status;
    bool sdkRuns;
  };
  const std::string packageName = "/proc/<pid>/fd/3";
  const Row rows[] = {
      {"copy in the temporary folder, signed",
       "tmp",
       {},
       "RPM signed successfully: " + packageName + "\n",
       "",
       0,
       true},
      {"copy in the temporary folder, put back",
       "tmp",
       {{"STANDIN_PSDK_FAIL_ON", "sign"},
        {"STANDIN_PSDK_STATUS", "1"},
        {"STANDIN_PSDK_STDERR", "no\n"}},
       "",
       "Error: Exception: no\n\n",
       1,
       true},
      {"no copy anywhere",
       "missing",
       {},
       "",
       "Error: FileSystemException: Cannot keep a copy of the RPM file in its folder or in " +
           (folder / "missing").string() + ", path = '" + packageName +
           "' (OS Error: No such file or directory, errno = 2)\n",
       1,
       false},
  };
  fs::create_directory("tmp");
  for (const Row& row : rows) {
    fs::remove("calls.log");
    const PackageState before = stateOf(rpm);
    std::vector<std::string> arguments{
        "-c",
        R"(exec 3<>"$1"; echo $$ >pid; shift; exec "$@" --rpmPath "/proc/$$/fd/3")",
        "bash",
        rpm,
        "/usr/bin/env",
        "TMPDIR=" + (folder / row.temporaryFolder).string(),
        "STANDIN_PSDK_LOG=" + (folder / "calls.log").string()};
    for (const auto& [name, value] : row.environment) arguments.push_back(name + "=" + value);
    arguments.insert(arguments.end(), {DRAVELIN_BINARY, "sign", "--psdkPath", "sdk", "--keyPath",
                                       key, "--certPath", cert});
    const RunResult result = ProcessRunner().runCommand("/bin/bash", arguments);

    std::string pid = read("pid");
    pid.pop_back();
    auto withPid = [&](std::string text) {
      const size_t at = text.find("<pid>");
      return at == std::string::npos ? text : text.replace(at, 5, pid);
    };
    EXPECT_EQ(result.standardOutput, withPid(row.out)) << row.label;
    EXPECT_EQ(result.standardError, withPid(row.err)) << row.label;
    EXPECT_EQ(result.exitCode, row.status) << row.label;
    EXPECT_EQ(fs::exists("calls.log"), row.sdkRuns) << row.label;
    if (row.status != 0) expectSameState(before, stateOf(rpm), row.label);
    EXPECT_TRUE(namesIn("tmp").empty()) << row.label;
  }
  EXPECT_EQ(verify(rpm).exitCode, 0);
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

// The tool started as a shell starts a job in the foreground, whatever the
// test runner left ignored or blocked: every signal at its default action
// and unblocked, but for `ignored`. In a process group of its own, so that
// the test can tell whether anything it started outlives it. Its standard
// input is empty; its standard output and error go to the files "out" and
// "err" in the current folder.
class StartedTool {
 public:
  StartedTool(const std::vector<std::string>& words,
              const std::map<std::string, std::string>& environment, int ignored = 0) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      if (!environment.contains(variable.substr(0, variable.find('=')))) {
        variables.push_back(variable);
      }
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<std::string> arguments{DRAVELIN_BINARY};
    arguments.insert(arguments.end(), words.begin(), words.end());
    const std::vector<char*> argv = pointersTo(arguments);
    const std::vector<char*> envp = pointersTo(variables);
    const FileDescriptor input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const FileDescriptor output(open("out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const FileDescriptor error(open("err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(input.isOpen() && output.isOpen() && error.isOpen()) << std::strerror(errno);

    started = fork();
    if (started == 0) {
      setpgid(0, 0);
      struct sigaction action {};
      for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        action.sa_handler = signalNumber == ignored ? SIG_IGN : SIG_DFL;
        sigaction(signalNumber, &action, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (dup2(input.get(), STDIN_FILENO) >= 0 && dup2(output.get(), STDOUT_FILENO) >= 0 &&
          dup2(error.get(), STDERR_FILENO) >= 0) {
        execve(argv[0], argv.data(), envp.data());
      }
      _exit(127);
    }
    EXPECT_GT(started, 0) << std::strerror(errno);
    // Here too, as a shell does, so that the group exists before the test
    // goes on.
    if (started > 0) setpgid(started, started);
  }
  ~StartedTool() {
    if (started <= 0) return;
    kill(-started, SIGKILL);
    kill(started, SIGKILL);
    waitpid(started, nullptr, 0);
  }
  StartedTool(const StartedTool&) = delete;
  StartedTool& operator=(const StartedTool&) = delete;

  pid_t pid() const { return started; }

  // The tool's wait status once it has ended; nothing when it has not ended
  // within `bound`, and then it is killed with its group at the end.
  std::optional<int> end(std::chrono::milliseconds bound) {
    const std::optional<int> status = endOfChild(started, bound);
    if (status) ended = std::exchange(started, 0);
    return status;
  }

  // Whether a process of the tool's group is left once the tool has ended,
  // giving init a moment to reap one that just ended.
  bool leftSomethingBehind() const {
    return !eventually([&] { return kill(-ended, 0) != 0 && errno == ESRCH; },
                       std::chrono::seconds(5));
  }

 private:
  static std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  pid_t started = 0;
  pid_t ended = 0;
};

// A tool cancelled while an SDK program runs: the stand-in's entry program
// sleeps before the run, and the test signals the tool once it sleeps.
class CancelTest : public SignTest {
 protected:
  CancelTest() { fs::create_directory("tmp"); }

  std::map<std::string, std::string> sleepingOn(const std::string& run,
                                                const std::string& seconds) const {
    fs::remove(pidFile);
    fs::remove(folder / "calls.log");
    return logged({{"STANDIN_PSDK_SLEEP", seconds},
                   {"STANDIN_PSDK_SLEEP_ON", run},
                   {"STANDIN_PSDK_PIDFILE", pidFile.string()},
                   {"TMPDIR", (folder / "tmp").string()}});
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

  static bool isGone(pid_t pid) {
    return eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(5));
  }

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
      EXPECT_TRUE(namesIn("tmp").empty());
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

// The listing is read while the SDK prints it, but nothing is printed
// before all of it has been read and found good.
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
