// SPDX-License-Identifier: Apache-2.0
// End-to-end: cancelling the tool, and the bounds of every run of an SDK
// program. A cancelling signal reaches every process of a run once, and the
// tool ends by it once the package is back; every run ends in bounded time,
// however the SDK's processes behave (a signer left writing, a helper that
// keeps printing, orphans, zombies, a flood, a stopped program); nothing of
// a run that the tool can reach still writes when the package goes back;
// and what the tool reports is what is on disk.
//
// Some moments cannot be timed from outside the tool: a library preloaded
// into it (tests/programs/call_shim.cc) raises a signal at one exact call or
// slows the writes of the package's bytes. Where no library can be
// preloaded (a statically linked tool, a cross build under qemu-user) those
// tests are skipped and say why.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/file_descriptor.h"
#include "lib/process_runner.h"
#include "lib/process_tree.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

using std::chrono::seconds;

constexpr const char* kSdkWaitNotice = "Cancelled: waiting for the SDK program to end\n";

constexpr const char* kRestoreWaitNotice = "Cancelled: waiting for the package to be put back\n";

std::string commandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Every process whose parent is `parent`, zombies and the children of
// every thread included.
std::vector<pid_t> allChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    const std::optional<ProcessStat> stat = statOf(pid);
    if (stat && stat->parent == parent) children.push_back(pid);
  }
  return children;
}

// Whether `root` has a living descendant named `name`.
bool hasDescendantNamed(pid_t root, const std::string& name) {
  for (const pid_t child : allChildrenOf(root)) {
    const std::optional<ProcessStat> stat = statOf(child);
    if (stat && stat->state != 'Z' && commandOf(child) == name) return true;
    if (hasDescendantNamed(child, name)) return true;
  }
  return false;
}

// Whether `pid` has stopped running within a few seconds. A zombie writes
// nothing more, whoever is to reap it.
bool stopsRunning(pid_t pid) { return whenEnded(pid, seconds(5)); }

// The peak resident memory of `pid` in KiB, from /proc; nothing once it has
// ended.
std::optional<int64_t> peakMemoryKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

bool endedBy(const std::optional<int>& status, int signalNumber) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signalNumber;
}

bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Whether no process of the group `group` is left (zombies count), within a
// few seconds.
bool isGroupGone(pid_t group) {
  return eventually([&] { return kill(-group, 0) != 0 && errno == ESRCH; }, seconds(5));
}

// Stands for an init that takes its time to reap: while it lives, orphans
// that the tool does not adopt come to the test process, which leaves them
// unreaped. At the end it kills and reaps whatever it was given.
class LateReaper {
 public:
  LateReaper() : adopting(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~LateReaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (const pid_t child : allChildrenOf(getpid())) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  LateReaper(const LateReaper&) = delete;
  LateReaper& operator=(const LateReaper&) = delete;

  // Whether the system lets it adopt orphans; qemu-user does not.
  bool adopts() const { return adopting; }

 private:
  bool adopting;
};

// The sign command and the listing against the stand-in SDK, behind the
// entry program tests/programs/sdk/cancel_chroot.sh ("sdk/sdk-chroot");
// the stand-in's own is "sdk/standin-chroot". The entry program runs the
// shell code that each test gives it, which knows the stand-in as
// $standin and the test's folder as $folder, and appends to
// "$folder/leftovers" the process ids (a negative one for a process group)
// that the test kills at its end, whatever the tool did with them.
class CancelAndBoundsTest : public EndToEndTest {
 protected:
  CancelAndBoundsTest() {
    fs::rename(folder / "sdk" / "sdk-chroot", folder / "sdk" / "standin-chroot");
    installProgram("cancel_chroot.sh", folder / "sdk" / "sdk-chroot",
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    entryProgram("exec \"$standin\" \"$@\"\n");
    fs::create_directory("tmp");
    // No core file of a tool or program ended by SIGQUIT lands anywhere.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
  }
  ~CancelAndBoundsTest() override {
    std::istringstream lines(read(folder / "leftovers"));
    for (std::string line; std::getline(lines, line);) {
      const pid_t pid = line.empty() ? 0 : std::stoi(line);
      // Never everything (-1), init, or the test's own group (0).
      if (pid > 1 || (pid < -1 && -pid != getpgrp())) kill(pid, SIGKILL);
    }
  }

  // Makes `code` what the SDK's entry program runs. The entry program leads
  // the run's process group, which it adds to the leftovers: by its id as
  // the test sees it, which /proc/self tells even inside a PID namespace of
  // its own.
  void entryProgram(const std::string& code) const { write(folder / "sdk" / "entry-body", code); }
  // Makes the file `name` of tests/programs/sdk/cancel what it runs.
  void entryProgramFrom(const std::string& name) const {
    installProgram("cancel/" + name, folder / "sdk" / "entry-body", fs::perms(0644));
  }

  // The stand-in's variables: calls logged, copies in "tmp", and `more`.
  std::map<std::string, std::string> environment(
      std::map<std::string, std::string> more = {}) const {
    more["TMPDIR"] = (folder / "tmp").string();
    return logged(std::move(more));
  }

  // The stand-in's run `run` first sleeps `seconds` in a program of its own,
  // whose pid it writes to "sleeper.pid".
  std::map<std::string, std::string> sleepingOn(const std::string& run,
                                                const std::string& secondsText,
                                                std::map<std::string, std::string> more = {}) {
    fs::remove(folder / "sleeper.pid");
    fs::remove(folder / "calls.log");
    more["STANDIN_PSDK_SLEEP"] = secondsText;
    more["STANDIN_PSDK_SLEEP_ON"] = run;
    more["STANDIN_PSDK_PIDFILE"] = (folder / "sleeper.pid").string();
    return environment(std::move(more));
  }

  // The stand-in's sleeping program once it sleeps; 0 when it does not come
  // to that.
  pid_t sleepingProgram() const {
    const pid_t pid = writtenPid(folder / "sleeper.pid");
    if (pid <= 0 || !eventually([&] { return commandOf(pid) == "sleep"; })) return 0;
    return pid;
  }

  // The variables of the entry program's code helper.sh: in the SDK run
  // `run` ("delete" or "sign"), a helper in the background that does
  // `trap`, then `body` ($p is the package); once the helper is there, the
  // entry program goes on with `then`. Every run does `rest` before it goes
  // on to the stand-in.
  static std::map<std::string, std::string> helperVariables(const std::string& run,
                                                            const std::string& trap,
                                                            const std::string& body,
                                                            const std::string& then,
                                                            const std::string& rest = "") {
    return {{"HELPER_RUN", run},
            {"HELPER_TRAP", trap},
            {"HELPER_BODY", body},
            {"HELPER_THEN", then},
            {"OTHER_RUNS", rest}};
  }

  // The stand-in's calls of a sign that made both runs.
  std::string bothSignCalls() const {
    return "<rpmsign-external><delete><" + rpm + ">\n<rpmsign-external><sign><--key=" + key +
           "><--cert=" + cert + "><" + rpm + ">\n";
  }

  // Ends a tool that did not end in time, and puts back the copy of the
  // package that it left, so that the next case starts afresh.
  void stopAndPutBack(StartedTool& tool, const std::string& package) const {
    tool.stop();
    const fs::path path(package);
    const fs::path copy =
        path.parent_path() / ("." + path.filename().string() + ".dravelin-backup");
    if (fs::exists(copy)) write(package, read(copy));
    for (const char* where : {"demo", "tmp"}) {
      for (const std::string& name : namesIn(where)) {
        if (name.ends_with(".dravelin-backup")) fs::remove(fs::path(where) / name);
      }
    }
  }

  // The package and the folders a sign uses, as they were before it.
  struct Scene {
    PackageState package;
    std::set<std::string> demoFiles;
  };
  Scene sceneOf(const std::string& package) const { return {stateOf(package), namesIn("demo")}; }
  void expectSceneKept(const Scene& before, const std::string& package,
                       const std::string& label) const {
    expectSameState(before.package, stateOf(package), label);
    EXPECT_EQ(namesIn("demo"), before.demoFiles) << label << ": a copy was left beside it";
    EXPECT_TRUE(namesIn("tmp").empty()) << label << ": a copy was left in the temporary folder";
  }

  // A package of `size` bytes of numbered lines.
  std::string bigPackage(size_t size) const {
    std::string path = "demo/big-1.0-1.noarch.rpm";
    std::string bytes;
    bytes.reserve(size);
    for (size_t i = 0; bytes.size() < size; ++i) bytes += std::to_string(i) + "\n";
    bytes.resize(size);
    write(path, bytes);
    return path;
  }
  std::vector<std::string> signWordsFor(const std::string& package) const {
    return {"sign",      "--psdkPath", "sdk",        "--rpmPath", package,
            "--keyPath", key,          "--certPath", cert};
  }

  // The library preloaded into the tool, doing `mode`, logging to
  // "shim.log".
  std::map<std::string, std::string> withShim(const std::string& mode,
                                              std::map<std::string, std::string> more) const {
#ifdef DRAVELIN_CALL_SHIM
    more["LD_PRELOAD"] = DRAVELIN_CALL_SHIM;
#endif
    more["DRAVELIN_TEST_SHIM"] = mode;
    more["DRAVELIN_TEST_SHIM_LOG"] = (folder / "shim.log").string();
    // AddressSanitizer wants its runtime first among the libraries.
    more["ASAN_OPTIONS"] = asanOptions("verify_asan_link_order=0");
    return more;
  }
  std::string shimLog() const { return read(folder / "shim.log"); }
  bool shimLogged(const std::string& line) const {
    return ("\n" + shimLog()).find("\n" + line + "\n") != std::string::npos;
  }
  // Bytes that slowed calls moved in all.
  int64_t shimMoved() const {
    const std::string log = shimLog();
    const size_t at = log.rfind("moved ");
    return at == std::string::npos ? 0 : std::stoll(log.substr(at + 6));
  }

  // Why no library can be preloaded into the tool here; nothing when one
  // can.
  std::optional<std::string> shimUnavailable() const {
#ifndef DRAVELIN_CALL_SHIM
    return "the tool of a cross build runs under qemu-user, whose own loader would take a "
           "preloaded library";
#else
    fs::remove(folder / "shim.log");
    run({"--help"}, withShim("none", {}));
    const bool loaded = shimLogged("loaded");
    fs::remove(folder / "shim.log");
    if (loaded) return std::nullopt;
    return "the tool is linked statically (DRAVELIN_STATIC=ON): no library can be preloaded "
           "into it";
#endif
  }

  // The process group and the state letter of a living process.
  static std::pair<pid_t, char> groupAndState(pid_t pid) {
    const std::optional<ProcessStat> stat = statOf(pid);
    return stat ? std::pair{stat->group, stat->state} : std::pair{pid_t{0}, '?'};
  }

  // What a cancel shows on a pseudo-terminal that the tool runs on, as
  // `launch` starts it: once the entry program has written its pid to
  // "entry.pid", the tool gets SIGINT, typed as a Ctrl-C or sent with kill,
  // on a terminal that echoes control keys ("^C") or not. Everything the
  // terminal showed, once the tool has ended by the signal.
  std::string cancelledOnTerminal(Launch launch, bool typed, bool echoControl) const {
    int master = -1;
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    const FileDescriptor terminal(master);
    FileDescriptor terminalSlave(slave);
    termios modes{};
    EXPECT_EQ(tcgetattr(slave, &modes), 0);
    if (!echoControl) modes.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    EXPECT_EQ(tcsetattr(slave, TCSANOW, &modes), 0);
    launch.terminal = ttyname(slave);
    fs::remove(entryPid);
    StartedTool tool(launch);
    // The terminal's end once the tool and all it started are gone.
    terminalSlave.close();
    if (writtenPid(entryPid) <= 0) {
      ADD_FAILURE() << "the entry program did not start";
      return "";
    }
    if (typed) {
      EXPECT_EQ(::write(terminal.get(), "\x03", 1), 1);
    } else {
      EXPECT_EQ(kill(tool.pid(), SIGINT), 0);
    }
    const std::optional<int> status = tool.end(seconds(60));
    EXPECT_TRUE(endedBy(status, SIGINT)) << (status ? describe(*status) : "the tool did not end");
    std::string shown;
    char buffer[4096];
    for (ssize_t count; (count = ::read(terminal.get(), buffer, sizeof buffer)) > 0;) {
      shown.append(buffer, static_cast<size_t>(count));
    }
    return shown;
  }

  const fs::path helperPid = folder / "helper.pid";
  const fs::path entryPid = folder / "entry.pid";
  const std::vector<std::string> targetsWords{"psdk-targets", "--psdkPath", "sdk"};
};

#define SKIP_WITHOUT_SHIM()                                         \
  do {                                                              \
    if (const std::optional<std::string> why = shimUnavailable()) { \
      GTEST_SKIP() << *why;                                         \
    }                                                               \
  } while (false)

// The entry program of an SDK run starts a signer that writes to the
// package (as rpmsign does, its output to /dev/null), then fails or dies
// by SIGKILL, as under the OOM killer. Before the package goes back,
// nothing of the run may still write: a signer that ends on SIGTERM is
// signalled, one that ignores it is killed a moment later. After a
// success too: nothing of a sign run may write on once it is over. So a
// helper that the delete run leaves, to overwrite the package a minute
// later, is gone before the sign run's failure or cancel puts the package
// back: not found gone by waiting a minute, but gone when the tool ends.
TEST_F(CancelAndBoundsTest, AFailedRunGoesBackOnlyOnceNothingOfItRuns) {
  struct Row {
    const char* label;
    // The run whose entry program starts the helper.
    std::string run;
    // What the helper does after `trap`.
    std::string trap;
    std::string body;
    // How that entry program goes on once the helper runs.
    std::string then;
    // The entry program's code for the other runs.
    std::string rest;
    bool cancelled;
    int status;
    std::string err;
  };
  const std::string writes = "while :; do echo late >>\"$p\"; sleep 0.1; done";
  const std::string standin = "exec \"$standin\" \"$@\"";
  const std::string overwrite = "sleep 60; printf CORRUPTED | dd of=\"$p\" conv=notrunc";
  const std::string signFails = "[[ $2 == sign ]] && { echo 'sign failed' >&2; exit 1; }\n";
  const Row rows[] = {
      {"killed, its signer writes on", "sign", "", writes, "kill -KILL $$", "", false, 1,
       "Error: Exception: \n"},
      {"failed, its signer ignores SIGTERM and writes on", "sign", "trap '' TERM", writes,
       "echo 'gave up' >&2; exit 1", "", false, 1, "Error: Exception: gave up\n\n"},
      {"killed, its signer ignores SIGTERM and writes on", "sign", "trap '' TERM", writes,
       "kill -KILL $$", "", false, 1, "Error: Exception: \n"},
      {"failed, its signer writes once more as it ends on SIGTERM", "sign",
       "trap 'echo late >>\"$p\"; exit 0' TERM", "while :; do sleep 0.1; done",
       "echo 'gave up' >&2; exit 1", "", false, 1, "Error: Exception: gave up\n\n"},
      {"succeeded, its helper is ended too", "sign", "", writes, standin, "", false, 0, ""},
      {"the delete run's helper, then the sign run fails", "delete", "", overwrite, standin,
       signFails, false, 1, "Error: Exception: sign failed\n\n"},
      {"the delete run's helper, then the sign run is cancelled", "delete", "", overwrite, standin,
       "", true, 0, ""},
  };
  signWithTheStandIn(rpm);
  entryProgramFrom("helper.sh");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(folder / "helper.pid");
    const std::map<std::string, std::string> code =
        helperVariables(row.run, row.trap, row.body, row.then, row.rest);
    const Scene before = sceneOf(rpm);
    StartedTool tool(
        Launch{signWords, row.cancelled ? sleepingOn("sign", "30", code) : environment(code)});
    if (row.cancelled) {
      ASSERT_GT(sleepingProgram(), 0) << "the sign run did not start sleeping";
      ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
    }
    const std::optional<int> status = tool.end(seconds(30));
    const pid_t helper = writtenPid(folder / "helper.pid");
    ASSERT_GT(helper, 0) << "the helper did not start";
    if (!status) {
      ADD_FAILURE() << "the tool did not end";
      kill(helper, SIGKILL);
      stopAndPutBack(tool, rpm);
      continue;
    }
    EXPECT_TRUE(row.cancelled ? endedBy(status, SIGTERM) : exitedWith(status, row.status))
        << describe(*status);
    EXPECT_EQ(read("err"), row.err);
    EXPECT_FALSE(isRunning(helper)) << "the helper still runs, to write into the package";
    kill(helper, SIGKILL);
    if (row.status == 0 && !row.cancelled) {
      EXPECT_EQ(read("out"), "RPM signed successfully: " + rpm + "\n");
      const RunResult check = verify(rpm);
      EXPECT_EQ(check.exitCode, 0) << check.standardError;
      continue;
    }
    EXPECT_EQ(read("out"), "");
    expectSceneKept(before, rpm, row.label);
  }
}

// A helper of the signer that left the run's session (setsid, as a daemon)
// and holds the package open for writing: a daemon such as gpg-agent is
// left alone, but not one that could write into the package once the result
// is out. It is ended before the success is told, and before a failed
// sign's package goes back.
TEST_F(CancelAndBoundsTest, NothingOfASignIsLeftWritingThePackage) {
#ifdef DRAVELIN_TOOL_EMULATED
  GTEST_SKIP() << "qemu-user does not let the tool adopt orphans (PR_SET_CHILD_SUBREAPER): a "
                  "helper that left the session goes to init, out of the tool's reach";
#endif
  struct Row {
    const char* label;
    std::string then;
    int status;
    std::string err;
  };
  // The package is open before the helper is said to be there, and the
  // entry program goes on only once the helper has left the session (it
  // says so through the FIFO "left"): the run's own end, which ends what
  // is left in the session, cannot reach it.
  const std::string opens = "exec 3>>\"$p\"; rm -f \"$folder/left\"; mkfifo \"$folder/left\"";
  const std::string holds =
      "exec setsid sh -c ': >\"$1/left\"; while :; do sleep 0.1; done' sh \"$folder\"";
  const std::string left = "read -r _ <\"$folder/left\"; ";
  const Row rows[] = {
      {"the sign succeeds", left + "exec \"$standin\" \"$@\"", 0, ""},
      {"the sign fails", left + "echo 'gave up' >&2; exit 1", 1, "Error: Exception: gave up\n\n"},
  };
  signWithTheStandIn(rpm);
  entryProgramFrom("helper.sh");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(helperPid);
    const Scene before = sceneOf(rpm);
    StartedTool tool(
        Launch{signWords, environment(helperVariables("sign", opens, holds, row.then))});
    const std::optional<int> status = tool.end(seconds(30));
    const pid_t helper = writtenPid(helperPid);
    ASSERT_GT(helper, 0) << "the helper did not start";
    ASSERT_TRUE(status) << "the tool did not end";
    EXPECT_TRUE(exitedWith(status, row.status)) << describe(*status);
    EXPECT_EQ(read("err"), row.err);
    EXPECT_FALSE(isRunning(helper)) << "the helper still holds the package, to write into it";
    kill(helper, SIGKILL);
    if (row.status == 0) {
      EXPECT_EQ(read("out"), "RPM signed successfully: " + rpm + "\n");
      EXPECT_EQ(verify(rpm).exitCode, 0);
    } else {
      expectSceneKept(before, rpm, row.label);
    }
  }
}

// The entry program exits 0 once the SDK program has printed its answer,
// leaving a helper that keeps printing a heartbeat every 20 ms on the
// run's pipes. What arrives after the entry program's end is read for a
// bounded time only: the tool answers and ends. The listing's helper goes
// on; a sign's is ended with its run.
TEST_F(CancelAndBoundsTest, AHelperThatKeepsPrintingDoesNotHoldTheRun) {
  const RunResult plain = run(targetsWords);
  ASSERT_EQ(plain.exitCode, 0) << plain.standardError;
  struct Row {
    const char* label;
    std::vector<std::string> words;
    // Where the heartbeat goes: the descriptor of standard output or error.
    std::string fd;
    std::string out;
    bool helperStays;
  };
  const Row rows[] = {
      {"listing, on standard error", targetsWords, "2", std::string(plain.standardOutput), true},
      {"sign, on standard error", signWords, "2", "RPM signed successfully: " + rpm + "\n", false},
      {"sign, on standard output", signWords, "1", "RPM signed successfully: " + rpm + "\n", false},
  };
  entryProgramFrom("heartbeat.sh");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(folder / "helper.pid");
    StartedTool tool(Launch{row.words, environment({{"HEARTBEAT_FD", row.fd}})});
    // The helper beats for ever: a tool that waits for its pipes to close
    // or to fall quiet never ends.
    const std::optional<int> status = tool.end(seconds(20));
    if (!status) {
      ADD_FAILURE() << "the tool did not end while the helper kept printing";
      stopAndPutBack(tool, rpm);
      continue;
    }
    EXPECT_TRUE(exitedWith(status, 0)) << describe(*status);
    EXPECT_EQ(read("out"), row.out);
    EXPECT_EQ(read("err"), "");
    const pid_t helper = writtenPid(folder / "helper.pid");
    ASSERT_GT(helper, 0);
    EXPECT_EQ(isRunning(helper), row.helperStays);
  }
  EXPECT_EQ(verify(rpm).exitCode, 0);
}

// The tool as the first process of a PID namespace, as in a container
// without an init: every orphan of the run comes to it. Cancelled by
// SIGTERM, it ends every time, whichever of the SDK's processes dies last;
// it cannot end by its own signal there, so it exits with 128 + SIGTERM,
// which unshare passes on.
TEST_F(CancelAndBoundsTest, AsTheFirstProcessOfAPidNamespaceACancelEndsEveryTime) {
#ifdef DRAVELIN_TOOL_EMULATED
  GTEST_SKIP() << "qemu-user carries out a program's end by its own signal by killing itself, "
                  "which the first process of a PID namespace cannot: it would hang";
#endif
  if (getuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  const RunResult probe =
      ProcessRunner().runCommand("/usr/bin/unshare", {"--pid", "--fork", "/bin/true"});
  if (probe.exitCode != 0) {
    GTEST_SKIP() << "unshare cannot make a PID namespace here: " << probe.standardError;
  }
  struct Shape {
    const char* label;
    std::string entry;
  };
  const Shape shapes[] = {
      // The plainest entry program: which of bash and sleep dies first is
      // up to the machine.
      {"bash running sleep", "sleep 30\n"},
      // A child that outlives its parent by a moment, always orphaned.
      {"a child that outlives the entry program",
       "( trap 'sleep 0.2; exit 0' TERM; sleep 30 & wait ) & wait\n"},
  };
  signWithTheStandIn(rpm);
  for (const Shape& shape : shapes) {
    entryProgram(shape.entry);
    for (int round = 1; round <= 5; ++round) {
      SCOPED_TRACE(std::string(shape.label) + ", round " + std::to_string(round));
      const Scene before = sceneOf(rpm);
      StartedTool unshare(
          Launch{signWords, environment(), {"/usr/bin/unshare", "--pid", "--fork"}});
      pid_t tool = 0;
      ASSERT_TRUE(eventually([&] {
        const std::vector<pid_t> children = allChildrenOf(unshare.pid());
        if (children.size() != 1) return false;
        tool = children.front();
        return true;
      })) << "unshare started nothing";
      ASSERT_TRUE(eventually([&] { return hasDescendantNamed(tool, "sleep"); }))
          << "the SDK program did not start sleeping";
      ASSERT_EQ(kill(tool, SIGTERM), 0);
      const std::optional<int> status = unshare.end(seconds(10));
      if (!status) {
        ADD_FAILURE() << "the tool did not end";
        stopAndPutBack(unshare, rpm);
        continue;
      }
      EXPECT_TRUE(exitedWith(status, 128 + SIGTERM)) << describe(*status);
      EXPECT_EQ(read("out"), "");
      expectSceneKept(before, rpm, shape.label);
    }
  }
}

// On an ordinary machine, under an init that reaps late: a cancel whose
// processes all die at once ends at once and silently, though one of them
// is left a zombie, as an orphan or as the child of a process that left
// the group and never reaps it. The tool adopts and reaps the orphans, so
// init is left none. The one that left (setsid) is not waited for and goes
// on.
TEST_F(CancelAndBoundsTest, OrphansAndZombiesDoNotHoldACancel) {
  enum class Ready {
    // An orphan of the run, which the tool must reap.
    Orphan,
    // A process that left the run, which must live on.
    LeftTheRun,
  };
  struct Row {
    const char* label;
    // Shell code of the sign run's entry program (sign_run.sh); it writes a
    // pid to "ready" once the test may cancel.
    std::string signRun;
    // Whether the run has reached the state to cancel in, given that pid.
    std::function<bool(pid_t)> settled;
    // What the process named in "ready" is.
    Ready ready;
  };
  const Row rows[] = {
      {"an orphan that ends a moment after its parent",
       "( trap 'sleep 0.1; exit 0' TERM; sleep 60 & write_pid $BASHPID ready; wait ) & wait",
       [](pid_t) { return true; }, Ready::Orphan},
      {"a zombie whose parent left the group and never reaps it",
       "( sleep 60 & echo $BASHPID >>\"$folder/leftovers\"; write_pid $BASHPID ready; "
       "exec setsid sleep 60 ) & wait",
       [](pid_t detached) {
         const std::optional<ProcessStat> stat = statOf(detached);
         return stat && stat->session == detached && commandOf(detached) == "sleep";
       },
       Ready::LeftTheRun},
  };
  signWithTheStandIn(rpm);
  const LateReaper lateReaper;
  if (!lateReaper.adopts()) {
    GTEST_SKIP() << "no process may adopt orphans here (PR_SET_CHILD_SUBREAPER: "
                 << std::strerror(errno) << ")";
  }
  entryProgramFrom("sign_run.sh");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(folder / "ready");
    const Scene before = sceneOf(rpm);
    StartedTool tool(Launch{signWords, environment({{"SIGN_RUN", row.signRun}})});
    const pid_t ready = writtenPid(folder / "ready");
    ASSERT_GT(ready, 0) << "the sign run did not start";
    ASSERT_TRUE(eventually([&] { return row.settled(ready); }));
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
    const std::optional<int> status = tool.end(seconds(15));
    if (!status) {
      ADD_FAILURE() << "the tool did not end";
      stopAndPutBack(tool, rpm);
      continue;
    }
    EXPECT_TRUE(endedBy(status, SIGTERM)) << describe(*status);
    EXPECT_EQ(read("out"), "");
    EXPECT_EQ(read("err"), "") << "the SDK's processes died at once";
    expectSceneKept(before, rpm, row.label);
    if (row.ready == Ready::Orphan) {
      // The tool adopts the orphans of the run and reaps them itself.
      const std::optional<ProcessStat> stat = statOf(ready);
      EXPECT_FALSE(stat && stat->parent == getpid()) << "the orphan was left to init";
    } else {
      EXPECT_TRUE(isRunning(ready)) << "a process that left the run was ended";
    }
  }
}

// An SDK program that ignores SIGTERM and, once cancelled, floods a stream
// with a gigabyte. A cancelled run's output is read and dropped: the tool's
// memory stays flat. The test stops a tool that has grown by 256 MiB.
TEST_F(CancelAndBoundsTest, AFloodAfterACancelIsNotStored) {
  constexpr int64_t kStopAtKb = int64_t{256} * 1024;
  constexpr int64_t kFlatKb = int64_t{64} * 1024;
  struct Row {
    const char* label;
    // The descriptor of the flooded stream.
    std::string fd;
  };
  const Row rows[] = {{"standard error", "2"}, {"standard output", "1"}};
  entryProgramFrom("flood_after_cancel.sh");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(folder / "entry.pid");
    // The sanitizer's quarantine would keep freed buffers resident.
    StartedTool tool(
        Launch{targetsWords, environment({{"ASAN_OPTIONS", asanOptions("quarantine_size_mb=8")},
                                          {"FLOOD_FD", row.fd}})});
    const pid_t entry = writtenPid(folder / "entry.pid");
    ASSERT_GT(entry, 0) << "the SDK program did not start";
    const std::optional<int64_t> baseline = peakMemoryKb(tool.pid());
    ASSERT_TRUE(baseline);
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
    int64_t peak = *baseline;
    std::optional<int> status;
    const bool ended = eventually(
        [&] {
          if (const std::optional<int64_t> now = peakMemoryKb(tool.pid())) {
            peak = std::max(peak, *now);
          }
          if (peak - *baseline > kStopAtKb) return true;
          status = tool.endedYet();
          return status.has_value();
        },
        seconds(60));
    EXPECT_LT(peak - *baseline, kFlatKb)
        << "the tool grew by " << (peak - *baseline) / 1024 << " MiB";
    if (!status) {
      ADD_FAILURE() << (ended ? "stopped: the tool kept what the cancelled run printed"
                              : "the tool did not end");
      continue;
    }
    EXPECT_TRUE(endedBy(status, SIGTERM)) << describe(*status);
    EXPECT_EQ(read("out"), "");
  }
}

// Both SDK runs have succeeded and the package is signed; a cancelling
// signal comes while the tool removes the copy it kept. The sign completes
// as it is on disk: confirmed, status 0, the signal dropped.
TEST_F(CancelAndBoundsTest, ASignalOnceBothRunsSucceededIsDropped) {
  SKIP_WITHOUT_SHIM();
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    fs::remove(folder / "shim.log");
    const std::set<std::string> demoFiles = namesIn("demo");
    StartedTool tool(Launch{
        signWords,
        environment(withShim("raise-at-backup-removal",
                             {{"DRAVELIN_TEST_SHIM_SIGNAL", std::to_string(signalNumber)}}))});
    const std::optional<int> status = tool.end(seconds(30));
    ASSERT_TRUE(shimLogged("raised")) << "the tool removed no copy of the package";
    if (!status) {
      ADD_FAILURE() << "the tool did not end";
      stopAndPutBack(tool, rpm);
      continue;
    }
    EXPECT_TRUE(exitedWith(status, 0)) << describe(*status);
    EXPECT_EQ(read("out"), "RPM signed successfully: " + rpm + "\n");
    EXPECT_EQ(read("err"), "");
    EXPECT_EQ(calls(), bothSignCalls());
    const RunResult check = verify(rpm);
    EXPECT_EQ(check.exitCode, 0) << check.standardError;
    EXPECT_EQ(namesIn("demo"), demoFiles);
    EXPECT_TRUE(namesIn("tmp").empty());
    fs::remove(folder / "calls.log");
  }
}

// A parent that blocked a signal and started the tool hands it that mask.
// The cancelling signals still cancel: the package goes back and the tool
// ends by the signal, instead of signing on and reporting success.
TEST_F(CancelAndBoundsTest, ACancellingSignalBlockedByTheParentStillCancels) {
  signWithTheStandIn(rpm);
  const std::vector<int> cancelling{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct Row {
    const char* label;
    std::vector<int> blocked;
  };
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    const Row rows[] = {{"that signal blocked", {signalNumber}}, {"all four blocked", cancelling}};
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(strsignal(signalNumber)) + ", " + row.label);
      const Scene before = sceneOf(rpm);
      StartedTool tool(Launch{signWords, sleepingOn("sign", "5"), {}, row.blocked});
      const pid_t sleeper = sleepingProgram();
      ASSERT_GT(sleeper, 0) << "the SDK program did not start sleeping";
      ASSERT_EQ(kill(tool.pid(), signalNumber), 0);
      const std::optional<int> status = tool.end(seconds(30));
      if (!status) {
        ADD_FAILURE() << "the tool did not end";
        stopAndPutBack(tool, rpm);
        continue;
      }
      EXPECT_TRUE(endedBy(status, signalNumber)) << describe(*status);
      EXPECT_EQ(read("out"), "");
      EXPECT_EQ(read("err"), "");
      EXPECT_TRUE(stopsRunning(sleeper)) << "the SDK program was not cancelled";
      expectSceneKept(before, rpm, row.label);
    }
  }
}

// A cancel that lands after the delete run has ended, just as the tool
// blocks the signals it waits on for the sign run: it is acted on, and the
// sign run, which would sleep for a minute, does not hold the tool.
TEST_F(CancelAndBoundsTest, ACancelJustBeforeTheNextRunIsNotLost) {
  SKIP_WITHOUT_SHIM();
  signWithTheStandIn(rpm);
  const Scene before = sceneOf(rpm);
  fs::remove(folder / "shim.log");
  StartedTool tool(Launch{
      signWords, sleepingOn("sign", "60",
                            withShim("raise-before-block",
                                     {{"DRAVELIN_TEST_SHIM_SIGNAL", std::to_string(SIGTERM)}}))});
  const std::optional<int> status = tool.end(seconds(20));
  if (!shimLogged("raised")) {
    GTEST_SKIP() << "the tool blocks no cancelling signal once its first program has ended, "
                    "so no signal can land between a look and a block";
  }
  ASSERT_TRUE(status) << "the tool did not end: the cancel was missed";
  EXPECT_TRUE(endedBy(status, SIGTERM)) << describe(*status);
  EXPECT_EQ(read("out"), "");
  expectSceneKept(before, rpm, "cancelled");
}

// The disk is slow: a cancelled sign takes seconds to put the package back,
// and says once, on standard error, what it waits for.
TEST_F(CancelAndBoundsTest, ALongRestoreAfterACancelIsNamed) {
  SKIP_WITHOUT_SHIM();
  // 8 MiB at 64 KiB every 25 ms: three seconds.
  const std::string package = bigPackage(size_t{8} << 20);
  signWithTheStandIn(package);
  const Scene before = sceneOf(package);
  fs::remove(folder / "shim.log");
  StartedTool tool(Launch{
      signWordsFor(package),
      sleepingOn("sign", "30",
                 withShim("slow-copy-after-start", {{"DRAVELIN_TEST_SHIM_PAUSE_MS", "25"}}))});
  const pid_t sleeper = sleepingProgram();
  ASSERT_GT(sleeper, 0) << "the SDK program did not start sleeping";
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  const std::optional<int> status = tool.end(seconds(60));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(endedBy(status, SIGTERM)) << describe(*status);
  EXPECT_TRUE(shimLogged("slowed")) << "the package went back through no call the test slows";
  EXPECT_EQ(read("out"), "");
  // A loaded machine may take a second to end the SDK program too.
  const std::string err = read("err");
  EXPECT_TRUE(err == kRestoreWaitNotice || err == std::string(kSdkWaitNotice) + kRestoreWaitNotice)
      << "standard error: \"" << err << "\"";
  expectSceneKept(before, package, "slow restore");
}

// The disk is slow: copying the package before the SDK runs takes seconds.
// A cancel meanwhile ends the tool without finishing the copy: no SDK
// program runs, the package is as it was, no copy is left.
TEST_F(CancelAndBoundsTest, ACancelDuringALongCopyEndsItUnfinished) {
  SKIP_WITHOUT_SHIM();
  // 8 MiB at 64 KiB every 50 ms: six seconds.
  constexpr size_t kSize = size_t{8} << 20;
  const std::string package = bigPackage(kSize);
  const Scene before = sceneOf(package);
  fs::remove(folder / "shim.log");
  StartedTool tool(
      Launch{signWordsFor(package),
             environment(withShim("slow-copy", {{"DRAVELIN_TEST_SHIM_PAUSE_MS", "50"}}))});
  ASSERT_TRUE(whenFolderShows(folder, [&] { return shimLogged("slowed"); }))
      << "the copy went through no call the test slows";
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  const std::optional<int> status = tool.end(seconds(60));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(endedBy(status, SIGTERM)) << describe(*status);
  EXPECT_LT(shimMoved(), static_cast<int64_t>(kSize)) << "the copy was finished first";
  EXPECT_EQ(read("out"), "");
  EXPECT_EQ(read("err"), "");
  EXPECT_FALSE(fs::exists(folder / "calls.log")) << "an SDK program ran";
  expectSceneKept(before, package, "cancelled copy");
}

// A process of a failed sign run that moved to a process group of its own,
// in the run's session, below a parent that ignores SIGTERM: it is orphaned
// only when the sweep kills that parent, and is ended all the same before
// the package goes back.
TEST_F(CancelAndBoundsTest, AProcessOrphanedByTheKillSweepIsEndedToo) {
#ifdef DRAVELIN_TOOL_EMULATED
  GTEST_SKIP() << "qemu-user does not let the tool adopt orphans (PR_SET_CHILD_SUBREAPER): a "
                  "process that left the run's group goes to init, out of the tool's reach";
#endif
  signWithTheStandIn(rpm);
  entryProgramFrom("orphaned_by_the_sweep.sh");
  const Scene before = sceneOf(rpm);
  StartedTool tool(Launch{signWords, environment()});
  const std::optional<int> status = tool.end(seconds(30));
  const pid_t helper = writtenPid(folder / "helper.pid");
  ASSERT_GT(helper, 0) << "the helper did not start";
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(exitedWith(status, 1)) << describe(*status);
  EXPECT_EQ(read("err"), "Error: Exception: gave up\n\n");
  EXPECT_FALSE(isRunning(helper)) << "the orphan still writes after the package went back";
  expectSceneKept(before, rpm, "orphaned by the sweep");
}

// A cancelled listing whose program cleans up on SIGTERM (a trap that
// takes a moment and says so on standard error) after the entry program
// has ended: the pipes stay open until it has ended its own way, so it is
// not killed by a closed pipe before its clean-up is done.
TEST_F(CancelAndBoundsTest, ACancelledProgramCleansUpItsOwnWay) {
  fs::remove(folder / "cleaned");
  entryProgramFrom("cleans_up_its_own_way.sh");
  StartedTool tool(Launch{targetsWords, environment()});
  ASSERT_GT(writtenPid(folder / "entry.pid"), 0) << "the SDK program did not start";
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  const std::optional<int> status = tool.end(seconds(30));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(endedBy(status, SIGTERM)) << describe(*status);
  EXPECT_EQ(read("out"), "");
  EXPECT_EQ(read(folder / "cleaned"), "cleaned\n") << "the program's clean-up was cut short";
}

// What sign never reads is not kept: the delete run prints half a gigabyte
// on standard output, and the tool's memory stays flat; the output is
// still checked, and the sign goes on.
TEST_F(CancelAndBoundsTest, WhatASignRunPrintsIsNotKept) {
  constexpr long kFlatKb = 128L * 1024;
  signWithTheStandIn(rpm);
  entryProgramFrom("delete_run_prints.sh");
  // The sanitizer's quarantine would keep freed buffers resident.
  StartedTool tool(
      Launch{signWords, environment({{"ASAN_OPTIONS", asanOptions("quarantine_size_mb=8")}})});
  // The tool's own peak, not the largest of every child the test process
  // has reaped.
  rusage usage{};
  const std::optional<int> status = tool.end(seconds(120), &usage);
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(exitedWith(status, 0)) << describe(*status);
  EXPECT_EQ(read("out"), "RPM signed successfully: " + rpm + "\n");
  EXPECT_LT(usage.ru_maxrss, kFlatKb) << "the tool grew to " << usage.ru_maxrss / 1024 << " MiB";
}

// The system cannot carry out the tool's wait on a run (every ppoll fails):
// the run is reported as failed, and what it started, a program that neither
// writes nor ends, is ended instead of holding the tool.
TEST_F(CancelAndBoundsTest, AWaitThatFailsStillEndsTheRun) {
  SKIP_WITHOUT_SHIM();
  fs::remove(folder / "shim.log");
  entryProgram("exec sleep 60\n");
  StartedTool tool(Launch{targetsWords, environment(withShim("fail-wait-after-start", {}))});
  // Well before the program would end by itself.
  const std::optional<int> status = tool.end(seconds(20));
  ASSERT_TRUE(shimLogged("failed")) << "no wait of the tool failed";
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(exitedWith(status, 1)) << describe(*status);
  EXPECT_EQ(read("err"),
            "Error: Exception: Cannot read the output of sdk/sdk-chroot: Input/output error\n");
}

TEST_F(CancelAndBoundsTest, CancellingSignalReachesTheRunningProgramAndEndsTheTool) {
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
      EXPECT_TRUE(stopsRunning(sleeper));
      EXPECT_FALSE(tool.leftSomethingBehind());
      EXPECT_EQ(read("out"), "");
      EXPECT_EQ(read("err"), "");
      EXPECT_EQ(calls(), run.calls);
      expectSameState(before, stateOf(rpm), run.label);
      EXPECT_EQ(namesIn("demo"), demoFiles);
      EXPECT_TRUE(namesIn("tmp").empty()) << "a copy was left in the temporary folder";
    }
  }
}

// A signal ignored when the tool started, as nohup ignores SIGHUP, is not the
// tool's: the run goes on to its usual end.
TEST_F(CancelAndBoundsTest, SignalIgnoredAtStartDoesNotCancel) {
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

// A shell without job control, as a script runs, starts its background
// jobs with SIGINT and SIGQUIT ignored, so that `kill -INT %1` does not
// cancel the tool there; with job control (set -m, as in an interactive
// shell) the job keeps them and is cancelled. The shell sends the signal
// once the SDK program sleeps, and ends with the job's status; its own word
// on the job ("Interrupt") goes nowhere.
TEST_F(CancelAndBoundsTest, ABackgroundJobIsCancelledWhereItsShellHasJobControl) {
  struct Row {
    std::string label;
    std::string options;
    bool cancelled;
  };
  for (const Row& row : {Row{"a script", "", false}, Row{"job control", "set -m; ", true}}) {
    const PackageState before = stateOf(rpm);
    resetGo();
    StartedTool tool(Launch{
        signWords,
        sleepingOn("sign", "2"),
        {"/bin/bash", "-c",
         row.options +
             "exec 3>&2 2>/dev/null; \"$@\" 2>&3 3>&- & read -r _ <go; kill -INT %1; wait %1",
         "bash"}});
    ASSERT_GT(sleepingProgram(), 0) << row.label << ": the SDK program did not start sleeping";
    letGo();
    const std::optional<int> status = tool.end(seconds(30));
    ASSERT_TRUE(status) << row.label << ": the job did not end";
    EXPECT_TRUE(exitedWith(status, row.cancelled ? 128 + SIGINT : 0))
        << row.label << ": " << describe(*status);
    if (row.cancelled) {
      EXPECT_EQ(read("out"), "") << row.label;
      expectSameState(before, stateOf(rpm), row.label);
    } else {
      EXPECT_EQ(read("out"), "RPM signed successfully: demo/hello-1.0-1.noarch.rpm\n") << row.label;
      const RunResult check = verify(rpm);
      EXPECT_EQ(check.exitCode, 0) << row.label << ": " << check.standardError;
    }
    EXPECT_EQ(read("err"), "") << row.label;
  }
}

// A helper that the entry program starts in the background and that keeps
// its standard output and error open (an agent, a session server) neither
// delays the run nor hides its result. The listing leaves it running; a
// sign leaves nothing of its runs that could write into the package, but a
// daemon that left the run's session (gpg-agent with its cached
// passphrase) stays.
TEST_F(CancelAndBoundsTest, HelperHoldingThePipesDelaysNothing) {
  signWithTheStandIn(rpm);
  entryProgram("exec \"$standin\" \"$@\"\n");
  const RunResult plain = run(targetsWords);
  ASSERT_EQ(plain.exitCode, 0) << plain.standardError;
  struct Row {
    const char* label;
    std::vector<std::string> words;
    // The helper's variables (pipe_holder.sh): HELPER_SESSION for a helper
    // that leads a session of its own.
    std::map<std::string, std::string> helper;
    std::string out;
    bool stays;
  };
  const std::string signedLine = "RPM signed successfully: " + rpm + "\n";
  const Row rows[] = {
      {"listing", targetsWords, {}, std::string(plain.standardOutput), true},
      {"sign", signWords, {}, signedLine, false},
      {"sign, a daemon in a session of its own",
       signWords,
       {{"HELPER_SESSION", "1"}},
       signedLine,
       true},
  };
  entryProgramFrom("pipe_holder.sh");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(helperPid);
    StartedTool tool(row.words, logged(row.helper));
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
TEST_F(CancelAndBoundsTest, HelperHoldingThePipesDoesNotHoldACancellation) {
  signWithTheStandIn(rpm);
  const PackageState before = stateOf(rpm);
  entryProgramFrom("background_sleeper.sh");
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
      EXPECT_TRUE(stopsRunning(helper));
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
TEST_F(CancelAndBoundsTest, CancellationReachesEveryProcessOfTheRunOnce) {
  const fs::path counts = folder / "counts";
  const fs::path listerPid = folder / "lister.pid";
  entryProgramFrom("counted_entry.sh");
  installProgram("cancel/counted_sb2_config.sh", folder / "sdk" / "bin" / "sb2-config");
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
    EXPECT_TRUE(err.empty() || err == kSdkWaitNotice) << err;
  }
}

// An SDK program that stopped itself (SIGSTOP, or SIGTTIN reading a terminal
// it may not read) is continued after the signal, so that it can end.
TEST_F(CancelAndBoundsTest, StoppedProgramIsContinuedToHearTheSignal) {
  signWithTheStandIn(rpm);
  const PackageState before = stateOf(rpm);
  // It tells that it heard the signal: killed at the bound instead, it
  // would not.
  const fs::path heard = folder / "heard";
  entryProgramFrom("stops_itself.sh");
  for (const auto& words : {targetsWords, signWords}) {
    SCOPED_TRACE(words.front());
    fs::remove(entryPid);
    fs::remove(heard);
    StartedTool tool(words, logged());
    const pid_t entry = writtenPid(entryPid);
    ASSERT_GT(entry, 0);
    ASSERT_TRUE(eventually([&] { return groupAndState(entry).second == 'T'; }))
        << "the entry program did not stop";
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
    const std::optional<int> status = tool.end(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the tool did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
    EXPECT_TRUE(stopsRunning(entry));
    EXPECT_EQ(read(heard), "heard\n") << "the stopped program never heard the signal";
    expectSameState(before, stateOf(rpm), words.front());
  }
}

// SIGQUIT (Ctrl-\ in a terminal) cancels as SIGINT does: the package is put
// back, and the tool ends by it. The signing program here ends on SIGQUIT;
// bash, the stand-in's, ignores it.
TEST_F(CancelAndBoundsTest, QuitCancelsLikeTheOtherSignals) {
  signWithTheStandIn(rpm);
  const PackageState before = stateOf(rpm);
  entryProgramFrom("sign_run_sleeps.sh");
  StartedTool tool(signWords, environment());
  const pid_t sleeper = writtenPid(entryPid);
  ASSERT_GT(sleeper, 0) << "the SDK program did not start";
  ASSERT_TRUE(
      eventually([&] { return read("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n"; }));
  ASSERT_EQ(kill(tool.pid(), SIGQUIT), 0);
  const std::optional<int> status = tool.end(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGQUIT) << "status " << *status;
  EXPECT_TRUE(stopsRunning(sleeper));
  EXPECT_EQ(read("out"), "");
  // qemu-user reports a target that dumped core, as SIGQUIT's default
  // action does; the tool itself prints nothing.
  const std::string err = read("err");
  EXPECT_TRUE(err.empty() || err.starts_with("qemu: uncaught target signal 3")) << err;
  expectSameState(before, stateOf(rpm), "SIGQUIT");
  EXPECT_TRUE(namesIn("tmp").empty()) << "a copy was left in the temporary folder";
}

// An SDK program that takes its time to end on the signal: the tool waits
// for it, lets it end its own way, and says so once, so that nobody reaches
// for SIGKILL blindly.
TEST_F(CancelAndBoundsTest, SlowToEndProgramIsWaitedForAndTheWaitIsNamed) {
  const fs::path ownWay = folder / "own-way";
  entryProgramFrom("slow_to_end.sh");
  StartedTool tool(targetsWords, {});
  const pid_t entry = writtenPid(entryPid);
  ASSERT_GT(entry, 0);
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  const std::optional<int> status = tool.end(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
  EXPECT_EQ(read("out"), "");
  EXPECT_EQ(read("err"), kSdkWaitNotice);
  EXPECT_EQ(read(ownWay), "ended\n") << "the program was not let end its own way";
}

// The notice of a slow cancel is due a second after the signal, whatever
// else wakes the tool: it is told while the program still runs, silent,
// waiting for the test to let it go.
TEST_F(CancelAndBoundsTest, TheSlowCancelsNoticeIsToldWhenItIsDue) {
  entryProgramFrom("waits_for_go.sh");
  StartedTool tool(targetsWords, {});
  const pid_t entry = writtenPid(entryPid);
  ASSERT_GT(entry, 0);
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  // Well before the ten seconds after which the program would be killed.
  const bool told = whenFolderShows(
      folder, [&] { return read("err") == kSdkWaitNotice; }, std::chrono::seconds(8));
  EXPECT_TRUE(told) << "no notice while the program waits: " << read("err");
  EXPECT_TRUE(isRunning(entry));
  letGo();
  const std::optional<int> status = tool.end(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
}

// A process that neither SIGTERM nor SIGKILL ends (another account's, one
// stuck in the kernel; here one that the preloaded library spares) holds a
// failed sign four seconds after the kill at most: the package goes back,
// and the tool ends.
TEST_F(CancelAndBoundsTest, AProcessThatNoSignalEndsHoldsTheRunBoundedly) {
  SKIP_WITHOUT_SHIM();
  signWithTheStandIn(rpm);
  const fs::path spared = folder / "spared.pid";
  entryProgramFrom("spared_helper.sh");
  const Scene before = sceneOf(rpm);
  StartedTool tool(Launch{
      signWords, withShim("spare", environment({{"DRAVELIN_TEST_SHIM_SPARE", spared.string()}}))});
  const std::optional<int> status = tool.end(seconds(30));
  const pid_t helper = writtenPid(spared);
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(exitedWith(status, 1)) << describe(*status);
  EXPECT_EQ(read("err"), "Error: Exception: gave up\n\n");
  EXPECT_TRUE(shimLogged("spared")) << shimLog();
  EXPECT_TRUE(isRunning(helper)) << "the spared process was ended after all";
  kill(helper, SIGKILL);
  expectSceneKept(before, rpm, "spared");
}

// An SDK program that ignores every cancelling signal cannot hold the tool:
// once the bound after the signal has passed, it is killed with its group,
// and the tool ends by the signal.
TEST_F(CancelAndBoundsTest, AProgramThatIgnoresTheCancelIsKilled) {
  entryProgramFrom("ignores_the_cancel.sh");
  StartedTool tool(targetsWords, {});
  const pid_t entry = writtenPid(entryPid);
  ASSERT_GT(entry, 0);
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  const std::optional<int> status = tool.end(seconds(60));
  ASSERT_TRUE(status) << "the tool did not end";
  EXPECT_TRUE(endedBy(status, SIGTERM)) << describe(*status);
  EXPECT_TRUE(isGroupGone(entry)) << "the program's group is left";
  EXPECT_EQ(read("out"), "");
  EXPECT_EQ(read("err"), kSdkWaitNotice);
}

// The notice of a slow end at the terminal the tool runs on. The terminal
// echoes a Ctrl-C as "^C" where the cursor stands, so the notice that follows
// starts on a line of its own; after a signal sent with kill, or on a
// terminal that echoes control keys as they are (the byte 0x03, which shows
// nothing), it starts where it would have. In a file its bytes are always
// the same.
TEST_F(CancelAndBoundsTest, ANoticeAfterACtrlCStartsOnALineOfItsOwn) {
  entryProgramFrom("slow_on_sigint.sh");
  const std::string notice = "Cancelled: waiting for the SDK program to end";
  struct Row {
    std::string label;
    bool typed;
    bool echoControl;
    bool errorOnTerminal;
    std::string terminal;
    std::string err;
  };
  const std::vector<Row> rows{
      {"Ctrl-C", true, true, true, "^C\r\n" + notice + "\r\n", ""},
      {"kill", false, true, true, notice + "\r\n", ""},
      {"Ctrl-C, control keys echoed as they are", true, false, true, "\x03" + notice + "\r\n", ""},
      {"Ctrl-C, standard error in a file", true, true, false, "^C", notice + "\n"},
  };
  for (const Row& row : rows) {
    fs::remove("err");
    Launch launch{targetsWords};
    launch.errorOnTerminal = row.errorOnTerminal;
    EXPECT_EQ(cancelledOnTerminal(launch, row.typed, row.echoControl), row.terminal) << row.label;
    EXPECT_EQ(read("err"), row.err) << row.label;
    EXPECT_EQ(read("out"), "") << row.label;
  }
}

// One Ctrl-C, then two slow waits: for the SDK program and for the package
// to be put back. Only the first notice follows the echo; the second starts
// where the first ended.
TEST_F(CancelAndBoundsTest, TwoNoticesAfterOneCtrlCShareNoEmptyLine) {
  SKIP_WITHOUT_SHIM();
  entryProgramFrom("slow_on_sigint.sh");
  // 8 MiB at 64 KiB every 25 ms: three seconds.
  const std::string package = bigPackage(size_t{8} << 20);
  signWithTheStandIn(package);
  const Scene before = sceneOf(package);
  Launch launch{
      signWordsFor(package),
      environment(withShim("slow-copy-after-start", {{"DRAVELIN_TEST_SHIM_PAUSE_MS", "25"}}))};
  launch.errorOnTerminal = true;
  EXPECT_EQ(cancelledOnTerminal(launch, true, true),
            "^C\r\nCancelled: waiting for the SDK program to end\r\n"
            "Cancelled: waiting for the package to be put back\r\n");
  EXPECT_TRUE(shimLogged("slowed")) << "the package went back through no call the test slows";
  expectSceneKept(before, package, "cancelled at a terminal");
}

// A tool killed outright cannot pass anything on: the kernel tells the SDK
// program, which may then end instead of writing on unobserved.
TEST_F(CancelAndBoundsTest, ProgramHearsOfAToolKilledOutright) {
  const fs::path told = folder / "told";
  entryProgramFrom("told_of_the_kill.sh");
  StartedTool tool(targetsWords, {});
  const pid_t entry = writtenPid(entryPid);
  ASSERT_GT(entry, 0);
  ASSERT_EQ(kill(tool.pid(), SIGKILL), 0);
  ASSERT_TRUE(tool.end(std::chrono::seconds(30))) << "the tool did not end";
  EXPECT_TRUE(whenFolderShows(folder, [&] { return read(told) == "told\n"; }))
      << "the program was not told";
  EXPECT_TRUE(stopsRunning(entry));
}

}  // namespace
}  // namespace dravelin
