// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the end-to-end tests share: their one base fixture, which runs the
// built binary against a copy of the stand-in SDK in a temporary folder,
// and the ways to start the tool.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/file_descriptor.h"
#include "lib/process_runner.h"
#include "tests/test_support.h"

extern char** environ;

namespace dravelin {

namespace fs = std::filesystem;

// ASAN_OPTIONS for a tool built with AddressSanitizer, with `option` added to
// whatever the test runner set.
inline std::string asanOptions(const std::string& option) {
  const char* current = std::getenv("ASAN_OPTIONS");
  return current != nullptr && *current != '\0' ? std::string(current) + ":" + option : option;
}

// An argument or environment vector pointing into `texts`, ended by null.
inline std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Transcript {
  std::vector<std::string> words;
  std::string out;
  std::string err;
  int64_t status = 0;
  // Variables for the stand-in SDK, set for this row only.
  std::map<std::string, std::string> environment = {};
};

// The base of every end-to-end test: each runs in a fresh temporary folder,
// its working folder for the test's life, that holds a copy of the stand-in
// SDK ("sdk") and the demo files ("demo"). The stand-in records every call
// in "calls.log" when told to (logged()), and signs the demo package with
// the demo key and certificate.
class EndToEndTest : public testing::Test {
 protected:
  EndToEndTest() {
    fs::copy(DRAVELIN_STANDIN_SDK, folder / "sdk", fs::copy_options::recursive);
    fs::copy(folder / "sdk" / "demo", folder / "demo", fs::copy_options::recursive);
    resetGo();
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

  static std::string read(const fs::path& path) { return readFile(path); }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Puts the program `name` of tests/programs/sdk at `path`, with `mode`:
  // an entry program or a helper that a test puts into the SDK.
  static void installProgram(const std::string& name, const fs::path& path,
                             fs::perms mode = fs::perms(0755)) {
    fs::copy_file(fs::path(DRAVELIN_TEST_PROGRAMS) / "sdk" / name, path,
                  fs::copy_options::overwrite_existing);
    fs::permissions(path, mode);
  }
  // The process id that a script wrote to `path`, once it has written it
  // whole; 0 when it does not within `bound`.
  static pid_t writtenPid(const fs::path& path,
                          std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    pid_t pid = 0;
    whenFolderShows(
        fs::absolute(path).parent_path(),
        [&] {
          const std::string text = read(path);
          if (!text.ends_with('\n')) return false;
          pid = std::stoi(text);
          return true;
        },
        bound);
    return pid;
  }

  // Shell code that writes its pid to "ready", then waits until the test
  // lets it go on (letGo): it blocks reading the FIFO "go", which the test
  // holds open, so that neither side waits for the other to open it, and a
  // word sent early waits for its reader. A signal ends the wait as it ends
  // any read.
  static std::string waitForGo() {
    return "echo $$ >ready.new && mv ready.new ready; read -r _ <go";
  }
  // The pid of the entry program that waits; 0 when it does not come to
  // wait within `bound`.
  pid_t waiting(std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    return writtenPid(folder / "ready", bound);
  }
  void letGo() const { EXPECT_EQ(::write(go.get(), "\n", 1), 1); }
  // For the next run that waits: no "ready", and "go" made anew.
  void resetGo() {
    fs::remove(folder / "ready");
    go.close();
    fs::remove(folder / "go");
    EXPECT_EQ(mkfifo((folder / "go").c_str(), 0600), 0) << std::strerror(errno);
    go = FileDescriptor(open((folder / "go").c_str(), O_RDWR | O_CLOEXEC));
  }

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
  void signWithTheStandIn(const std::string& package) const {
    const RunResult result = ProcessRunner().runCommand(
        "sdk/bin/rpmsign-external", {"sign", "--key=" + key, "--cert=" + cert, package});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
  }
  RunResult verify(const std::string& package) const {
    return ProcessRunner().runCommand("sdk/bin/rpmsign-external",
                                      {"verify", "--cert=" + cert, package});
  }

  const TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  const ScopedDirectory inFolder{folder};
  FileDescriptor go;
  const std::string rpm = "demo/hello-1.0-1.noarch.rpm";
  const std::string key = "demo/demo-key.pem";
  const std::string cert = "demo/demo-cert.pem";
  const std::vector<std::string> signWords{
      "sign", "--psdkPath", "sdk", "--rpmPath", rpm, "--keyPath", key, "--certPath", cert};
};

// The tool as another account (nobody, uid 65534) runs it: a copy of the
// binary in a folder of its own that every account can reach, as the build
// tree may sit in a home that account cannot enter. Only root can start it;
// a tool that qemu-user runs through a script of the build tree cannot be
// copied so. The test's folder must be open to that account.
class AnotherAccountsTool {
 public:
  static constexpr uid_t kUid = 65534;

  AnotherAccountsTool() {
#ifdef DRAVELIN_TOOL_EMULATED
    why = "the tool runs under qemu-user, through a script that runs the build tree's binary";
#else
    if (getuid() != 0) why = "needs root, to run the tool as another account";
#endif
    if (!why.empty()) return;
    std::filesystem::permissions(place.path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(DRAVELIN_BINARY, tool);
  }

  // Why it cannot run here; empty when it can.
  const std::string& reason() const { return why; }

  // Runs the tool with `words` in the folder `in`.
  RunResult run(const std::vector<std::string>& words,
                const std::map<std::string, std::string>& environment = {},
                const std::string& in = ".") const {
    std::vector<std::string> arguments{
        "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env", "-C", in};
    for (const auto& [name, value] : environment) arguments.push_back(name + "=" + value);
    arguments.push_back(tool.string());
    arguments.insert(arguments.end(), words.begin(), words.end());
    return ProcessRunner().runCommand("/usr/bin/setpriv", arguments);
  }

 private:
  const TemporaryFolder place;
  const std::filesystem::path tool = place.path() / "dravelin";
  std::string why;
};

// How a test starts the tool.
struct Launch {
  std::vector<std::string> words;
  // Variables set or replaced in the test's own environment.
  std::map<std::string, std::string> environment = {};
  // A program that starts the tool, with its arguments: the tool's path and
  // words follow them.
  std::vector<std::string> runner = {};
  // Signals blocked in the mask the tool inherits, as a parent may leave
  // them, and one signal it inherits ignored (0 for none).
  std::vector<int> blocked = {};
  int ignored = 0;
  // Where its standard output goes in place of the file "out": a descriptor
  // of the test's, which becomes its descriptor 1 (a pipe whose reader is
  // gone, /dev/full), or -1, which starts it with standard output closed.
  std::optional<int> output = std::nullopt;
  // A pseudo-terminal's device: the tool leads a session of its own whose
  // controlling terminal it is, in its foreground, with its standard input
  // on it, and its standard error too with `errorOnTerminal`.
  std::string terminal = {};
  bool errorOnTerminal = false;
};

// The tool started as a shell starts a job in the foreground, whatever the
// test runner left ignored or blocked: every signal at its default action,
// but for `ignored`, and only `blocked` blocked. In a process group of its
// own (the leader of a session of its own on a `terminal`), so that the test
// can tell whether anything it started outlives it. Its standard input is
// empty; its standard output and error go to the files "out" and "err" in
// the current folder, unless `output` or `terminal` say otherwise. Started
// with posix_spawn, as a forked copy of a test that runs under qemu-user may
// hang before it reaches exec. Killed with its group at the end if it has
// not ended.
class StartedTool {
 public:
  explicit StartedTool(const Launch& launch) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      if (!launch.environment.contains(variable.substr(0, variable.find('=')))) {
        variables.push_back(variable);
      }
    }
    for (const auto& [name, value] : launch.environment) variables.push_back(name + "=" + value);
    std::vector<std::string> arguments = launch.runner;
    arguments.push_back(DRAVELIN_BINARY);
    arguments.insert(arguments.end(), launch.words.begin(), launch.words.end());
    const std::vector<char*> argv = pointersTo(arguments);
    const std::vector<char*> envp = pointersTo(variables);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Opened once the tool leads its session, the terminal becomes its
    // controlling terminal.
    if (launch.terminal.empty()) {
      posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&files, STDIN_FILENO, launch.terminal.c_str(), O_RDWR, 0);
    }
    if (!launch.output) {
      posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "out", O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    } else if (*launch.output < 0) {
      posix_spawn_file_actions_addclose(&files, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&files, *launch.output, STDOUT_FILENO);
    }
    if (launch.errorOnTerminal) {
      posix_spawn_file_actions_adddup2(&files, STDIN_FILENO, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "err", O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    const int grouping = launch.terminal.empty() ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(
        &attributes, static_cast<short>(grouping | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t mask;
    sigemptyset(&mask);
    for (const int signalNumber : launch.blocked) sigaddset(&mask, signalNumber);
    posix_spawnattr_setsigmask(&attributes, &mask);
    sigset_t defaults;
    sigfillset(&defaults);
    // An ignored signal stays ignored across exec: it is ignored here for
    // the moment of the start.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    if (launch.ignored != 0) {
      sigdelset(&defaults, launch.ignored);
      sigaction(launch.ignored, &ignore, &before);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    const int error = posix_spawn(&started, argv[0], &files, &attributes, argv.data(), envp.data());
    if (launch.ignored != 0) sigaction(launch.ignored, &before, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    EXPECT_EQ(error, 0) << std::strerror(error);
    if (error != 0) started = 0;
  }
  StartedTool(const std::vector<std::string>& words,
              const std::map<std::string, std::string>& environment, int ignored = 0)
      : StartedTool(Launch{words, environment, {}, {}, ignored}) {}
  ~StartedTool() { stop(); }
  StartedTool(const StartedTool&) = delete;
  StartedTool& operator=(const StartedTool&) = delete;

  pid_t pid() const { return started; }

  // The tool's wait status once it has ended; nothing when it has not ended
  // within `bound`, and then it is killed with its group at the end. With
  // `usage`, what the tool used, as wait4 tells it.
  std::optional<int> end(std::chrono::milliseconds bound, rusage* usage = nullptr) {
    const std::optional<int> status = endOfChild(started, bound, usage);
    if (status) ended = std::exchange(started, 0);
    return status;
  }

  // The wait status if it has ended by now.
  std::optional<int> endedYet() {
    int status = 0;
    if (started <= 0 || waitpid(started, &status, WNOHANG) != started) return std::nullopt;
    ended = std::exchange(started, 0);
    return status;
  }

  // Kills it with its group, if it has not ended.
  void stop() {
    if (started <= 0) return;
    kill(-started, SIGKILL);
    kill(started, SIGKILL);
    waitpid(started, nullptr, 0);
    started = 0;
  }

  // Whether a process of the tool's group is left once the tool has ended,
  // giving init a moment to reap one that just ended.
  bool leftSomethingBehind() const {
    return !eventually([&] { return kill(-ended, 0) != 0 && errno == ESRCH; },
                       std::chrono::seconds(5));
  }

 private:
  pid_t started = 0;
  pid_t ended = 0;
};

}  // namespace dravelin
