// SPDX-License-Identifier: Apache-2.0
#include "lib/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "lib/clock.h"
#include "lib/failures.h"
#include "lib/file_descriptor.h"
#include "lib/messages.h"
#include "lib/output.h"
#include "lib/process_start.h"
#include "lib/process_tree.h"
#include "lib/system_error.h"
#include "lib/utf8.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

// How long output still in flight may take to arrive once the program has
// ended, renewed by every chunk: a descendant that is still writing is read
// on, while one that only holds the pipes open delays nothing.
constexpr int64_t kGraceMs = 100;
// The whole wait for the pipes after the program's end, however much keeps
// arriving: a helper that writes on cannot hold the tool (Go's WaitDelay).
constexpr int64_t kPipeBoundMs = 1000;
// A cancelled program that has not ended this long after the signal is
// killed: a run ends in bounded time whatever the program does.
constexpr int64_t kCancelBoundMs = 10000;
// How long what is left of a run may take to end on SIGTERM before it is
// killed: a helper that ignores the signal must not hold the tool.
constexpr int64_t kLeftoverGraceMs = 1000;
// How long the tool waits for processes it killed: one that it may not
// signal (another user's) or that hangs in the kernel is given up on.
constexpr int64_t kKilledBoundMs = 4000;
// How often the tool looks whether what is left of a run is gone: only the
// end of its own children wakes it.
constexpr int64_t kSweepTickMs = 10;
constexpr size_t kReadSize = size_t{1} << 16;
// What a run keeps of standard error at each end once it is longer than
// both together: a failure's message is the program's own words, which any
// real message fits whole, and a flood costs the tool a few MiB.
constexpr size_t kErrorEndSize = size_t{1} << 20;

int64_t exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// What a run keeps of a stream of any length: all of it up to twice
// kErrorEndSize; past that its first and its last kErrorEndSize bytes at
// most, each cut at a character boundary, and between them one line that
// counts the bytes left out.
class EndsOfStream {
 public:
  void add(std::string_view chunk) {
    total += chunk.size();
    if (!cut) {
      if (head.size() + chunk.size() <= 2 * kErrorEndSize) {
        head += chunk;
        return;
      }
      cut = true;
      if (head.size() > kErrorEndSize) {
        tail.assign(head, kErrorEndSize);
        head.resize(kErrorEndSize);
        head.shrink_to_fit();
      } else {
        const size_t more = kErrorEndSize - head.size();
        head += chunk.substr(0, more);
        chunk.remove_prefix(more);
      }
    }
    tail += chunk;
    // Moved down a MiB at a time: each byte is moved once at most.
    if (tail.size() > 2 * kErrorEndSize) tail.erase(0, tail.size() - kErrorEndSize);
  }

  std::string take() {
    if (!cut) return std::exchange(head, {});
    // A character that the cut splits goes with the bytes left out; no
    // character has more than three continuation bytes.
    head.erase(head.size() - unfinishedTail(head));
    size_t from = tail.size() - kErrorEndSize;
    for (size_t skipped = 0; skipped < 3 && from < tail.size() &&
                             (static_cast<unsigned char>(tail[from]) & 0xC0u) == 0x80u;
         ++skipped) {
      ++from;
    }
    const std::string_view kept = std::string_view(tail).substr(from);
    const uint64_t leftOut = total - head.size() - kept.size();
    std::string text = std::exchange(head, {});
    text.append("\n[").append(std::to_string(leftOut)).append(messages::kBytesLeftOut);
    text.append("\n").append(kept);
    tail.clear();
    return text;
  }

 private:
  // The whole stream until it is cut, then its first kErrorEndSize bytes.
  std::string head;
  // Once the stream is cut, its last bytes: kErrorEndSize at least.
  std::string tail;
  uint64_t total = 0;
  bool cut = false;
};

// One of the program's output streams.
struct Stream {
  FileDescriptor fd;
  // What the stream keeps: standard output all of it up to kKeptOutputBound,
  // or nothing; standard error its ends (EndsOfStream).
  enum class Keeping { UpToTheBound, Nothing, Ends };
  Keeping keeping = Keeping::Ends;
  // Once a run is cancelled, nobody will look at its output, and once its
  // program has ended, what its leftovers write as they end is not its
  // output: it is read and dropped, so that the tool's memory stays flat
  // however much comes.
  bool dropping = false;
  // What is kept of standard output, emptied once the stream passes the
  // bound: nobody will read it then.
  std::string text;
  bool pastTheBound = false;
  EndsOfStream ends;
  Utf8StreamCheck utf8;

  // Reads what is there; false at the end of the stream, which closes it.
  bool readSome() {
    // Left unset: read fills what it counts, and nothing else is looked at.
    std::array<char, kReadSize> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    for (;;) {
      const ssize_t count = read(fd.get(), buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw SystemError{errno};
      if (count == 0) {
        fd.close();
        if (!dropping) utf8.finish();
        return false;
      }
      if (dropping) return true;
      const std::string_view chunk(buffer.data(), static_cast<size_t>(count));
      // Every byte is checked, those that are not kept too.
      utf8.add(chunk);
      keep(chunk);
      return true;
    }
  }

  void keep(std::string_view chunk) {
    switch (keeping) {
      case Keeping::UpToTheBound:
        if (pastTheBound) return;
        if (text.size() + chunk.size() > kKeptOutputBound) {
          pastTheBound = true;
          std::string().swap(text);
          return;
        }
        // Grown to powers of two, which the bound is: the last growth is
        // from half the bound to the bound, never from just under the
        // bound to twice it, so the copy's moment costs the bound at most.
        if (text.size() + chunk.size() > text.capacity()) {
          text.reserve(std::bit_ceil(text.size() + chunk.size()));
        }
        text += chunk;
        return;
      case Keeping::Ends:
        ends.add(chunk);
        return;
      case Keeping::Nothing:
        return;
    }
  }

  // What arrives from now on is read and dropped; with Kept::Nothing, what
  // was kept goes too.
  enum class Kept { AsItIs, Nothing };
  void drop(Kept kept) {
    dropping = true;
    if (kept == Kept::Nothing) {
      std::string().swap(text);
      ends = {};
    }
  }

  // What was kept, or the FormatFailure of its first faulty sequence.
  std::string take() {
    std::string kept = keeping == Keeping::Ends ? ends.take() : std::move(text);
    if (const auto& fault = utf8.fault()) {
      throw FormatFailure(fault->first, FormatFailure::Source::Bytes, std::move(kept),
                          fault->second);
    }
    return kept;
  }
};

// The tool's live descendants, in any session, that hold the file open for
// writing. Reaps the tool's children that have ended on the way.
std::vector<pid_t> writersBelow(dev_t device, ino_t inode) {
  std::vector<pid_t> writers;
  std::vector<pid_t> level = childrenOf(0).value_or(std::vector<pid_t>{});
  for (bool own = true; !level.empty(); own = false) {
    std::vector<pid_t> below;
    for (const pid_t process : level) {
      const std::optional<ProcessStat> stat = statOf(process);
      if (!stat) continue;
      if (stat->state == 'Z' && own) (void)waitpid(process, nullptr, WNOHANG);
      if (stat->state == 'Z' || stat->state == 'X') continue;
      if (holdsForWriting(process, device, inode)) writers.push_back(process);
      const std::vector<pid_t> children = childrenOf(process).value_or(std::vector<pid_t>{});
      below.insert(below.end(), children.begin(), children.end());
    }
    level = std::move(below);
  }
  return writers;
}

// One run of a program, from its start to the end of all it started.
class Run {
 public:
  Run(Cancellation& cancellation, const RunOptions& options)
      : cancellation(cancellation),
        options(options),
        slowCancel(cancellation, options.slowCancelNotice),
        session(getsid(0)),
        adopting(adoptsOrphans()) {
    // Children that the tool had before the run are not the run's.
    const std::vector<pid_t> earlier = childrenOf(0).value_or(std::vector<pid_t>{});
    earlierChildren.insert(earlier.begin(), earlier.end());
  }

  // Never left behind, whatever cut the run short: what is left, the
  // program too, is killed at once and waited for within the bound.
  ~Run() {
    if (pid > 0 && !ended) {
      try {
        endTheRest(0);
      } catch (...) {
        // Nothing more can be done; the sweep is bounded.
      }
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void start(const std::string& executable, const std::vector<std::string>& arguments) {
    // With the signals blocked: one that came before starts nothing, and one
    // that comes now waits for the run to hear it.
    cancellation.throwIfCancelled();
    StartedProcess started = startProcess(executable, arguments);
    pid = started.pid;
    grouping = started.grouping;
    streams[0].fd = std::move(started.output);
    streams[0].keeping = options.output == StandardOutput::Keep ? Stream::Keeping::UpToTheBound
                                                                : Stream::Keeping::Nothing;
    streams[1].fd = std::move(started.error);
  }

  // Reads both streams as data arrives (a program that fills one pipe while
  // the tool waits on the other cannot stall), until the program has ended
  // and its streams have ended too, or the wait after the program's end is
  // over: 100 ms after the last chunk, one second after the end at most.
  // Then ends what is left of the run where it must.
  void waitForEnd() {
    int64_t endedAt = 0;
    int64_t quietUntil = 0;
    while (streams[0].fd.isOpen() || streams[1].fd.isOpen() || !programEnded) {
      // A program that SIGKILL does not end (another account's, or stuck in
      // the kernel) is given up on.
      if (killed && monotonicMs() >= cancelledAt + kCancelBoundMs + kKilledBoundMs) break;
      const bool cancelled = cancellation.signal() != 0;
      if (cancelled) {
        for (Stream& stream : streams) stream.drop(Stream::Kept::Nothing);
      }
      int64_t timeout = -1;
      if (programEnded) {
        const int64_t now = monotonicMs();
        if (endedAt == 0) {
          endedAt = now;
          quietUntil = now + kGraceMs;
        }
        if (cancelled || now >= endedAt + kPipeBoundMs) break;
        timeout = std::max<int64_t>(std::min(quietUntil, endedAt + kPipeBoundMs) - now, 0);
      }
      const int ready = waitFor(timeout);
      // Quiet only when the streams brought nothing for the whole grace: a
      // tool that was not scheduled meanwhile still reads what has arrived.
      if (ready == 0 && endedAt != 0 && monotonicMs() >= quietUntil) break;
      if (ready > 0 && endedAt != 0) quietUntil = monotonicMs() + kGraceMs;
    }
    if (programEnded && !statusLost &&
        (cancellation.signal() != 0 || exitCode != 0 || options.leftovers == Leftovers::None)) {
      endTheRest(kLeftoverGraceMs);
    }
    ended = true;
    closeStreams();
  }

  RunResult result(const std::string& executable) {
    if (statusLost) {
      // Only when the tool runs with SIGCHLD ignored, which reaps children
      // unasked.
      throw PlainFailure(
          concat({messages::kNoExitStatus, executable, ": ", std::strerror(ECHILD)}));
    }
    // The program has ended; a signal that came meanwhile outweighs
    // whatever the run gave.
    cancellation.throwIfCancelled();
    // Standard output first, so that its fault is the one reported.
    std::string standardOutput = streams[0].take();
    std::string standardError = streams[1].take();
    // After the UTF-8 check, which saw every byte, so that a fault is
    // reported as it is for any stream, at its offset in the whole; before
    // the exit code, as a result that lacks part of its output is no result
    // whatever the program's status.
    if (streams[0].pastTheBound) {
      throw PlainFailure(options.outputBoundFailure.empty()
                             ? concat({executable, messages::kWroteMoreThan,
                                       std::to_string(kKeptOutputBound), messages::kBytesToOutput})
                             : std::string(options.outputBoundFailure));
    }
    return {exitCode, std::move(standardOutput), std::move(standardError)};
  }

 private:
  void closeStreams() {
    for (Stream& stream : streams) stream.fd.close();
  }

  // Waits for one of the open streams, a child's change, a signal,
  // or `timeoutMs` (forever when negative), then reads what came, reaps the
  // program, passes signals on and gives what notices are due. Returns the
  // number of streams that brought something, 0 on a time-out, -1 when a
  // signal cut the wait short.
  int waitFor(int64_t timeoutMs) {
    std::array<pollfd, 2> fds{};
    for (size_t i = 0; i < streams.size(); ++i) fds[i] = {streams[i].fd.get(), POLLIN, 0};
    const auto earliest = [&](int64_t ms) {
      if (ms >= 0) timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
    };
    if (cancelledAt != 0 && !programEnded) {
      const int64_t bound = cancelledAt + kCancelBoundMs + (killed ? kKilledBoundMs : 0);
      earliest(std::max<int64_t>(bound - monotonicMs(), 0));
    }
    earliest(slowCancel.msUntilDue());
    const timespec timeout{static_cast<time_t>(timeoutMs / 1000),
                           static_cast<long>(timeoutMs % 1000) * 1000000};
    int ready =
        ppoll(fds.data(), fds.size(), timeoutMs < 0 ? nullptr : &timeout, &signals.waitingMask());
    if (ready < 0 && errno != EINTR) throw SystemError{errno};
    if (ready > 0) {
      ready = 0;
      for (size_t i = 0; i < streams.size(); ++i) {
        if (fds[i].revents == 0) continue;
        streams[i].readSome();
        ++ready;
      }
    }
    if (signals.takeChildChanged()) noticeTerminalStop();
    reapProgram();
    passOnSignals();
    slowCancel.giveIfDue();
    return ready;
  }

  void reapProgram() {
    if (programEnded) return;
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      exitCode = exitCodeOf(status);
      programEnded = true;
    } else if (reaped < 0 && errno == ECHILD) {
      // Reaped unasked, with SIGCHLD ignored: the status is lost.
      programEnded = true;
      statusLost = true;
    }
  }

  void noticeTerminalStop() {
    // A program outside the terminal's foreground that reads the terminal
    // is stopped by the kernel until it is in the foreground, which a
    // program in a group of its own never is: the user is told why nothing
    // happens.
    siginfo_t info{};
    if (!programEnded && !terminalNoticeGiven && !options.terminalNotice.empty() &&
        waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid && info.si_code == CLD_STOPPED &&
        (info.si_status == SIGTTIN || info.si_status == SIGTTOU)) {
      terminalNoticeGiven = true;
      giveNotice(options.terminalNotice, cancellation.keysTypedSinceTheLastLook());
    }
  }

  void passOnSignals() {
    if (cancellation.signal() == 0) return;
    if (cancelledAt == 0) cancelledAt = monotonicMs();
    const sigset_t signals = cancellation.takeSignalsToPassOn(
        grouping == Grouping::OwnGroup ? SignalReach::ProcessGroup : SignalReach::Process);
    bool passed = false;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
      if (sigismember(&signals, signalNumber) != 1) continue;
      signalProgram(signalNumber);
      passed = true;
    }
    // A stopped program (SIGSTOP, or SIGTTIN for reading a terminal it may
    // not read) wakes up to hear it, as timeout(1) does it.
    if (passed) signalProgram(SIGCONT);
    if (!programEnded && !killed && monotonicMs() >= cancelledAt + kCancelBoundMs) {
      signalProgram(SIGKILL);
      killed = true;
    }
  }

  // The program's group when it has one of its own, else the program alone
  // while it runs: never the tool's own group.
  void signalProgram(int signalNumber) const {
    if (grouping == Grouping::OwnGroup) {
      (void)kill(-pid, signalNumber);
    } else if (!programEnded) {
      (void)kill(pid, signalNumber);
    }
  }

  // A live process of the run, and its process group.
  struct Live {
    pid_t pid;
    pid_t group;
  };

  // The live processes of the run that the tool can tell, found from its
  // own children down: every descendant in the tool's session, but the
  // children it had before the run. A process that left the session (a
  // daemon such as gpg-agent) is left alone, with all below it. Reaps the
  // run's orphans that have ended on the way. Nothing when /proc cannot
  // tell.
  //
  // Where the system does not let the tool adopt orphans (qemu-user), they
  // go to init, beyond the walk: the program's group is then looked up in
  // /proc instead, its live members in the tool's session.
  std::optional<std::vector<Live>> liveProcesses() {
    if (!adopting) return grouping == Grouping::OwnGroup ? liveInGroup() : std::nullopt;
    std::optional<std::vector<pid_t>> level = childrenOf(0);
    if (!level) return std::nullopt;
    std::vector<Live> live;
    for (bool own = true; !level->empty(); own = false) {
      std::vector<pid_t> below;
      for (const pid_t process : *level) {
        const std::optional<ProcessStat> stat = statOf(process);
        if (!stat || stat->session != session) continue;
        if (own) {
          if (earlierChildren.contains(process)) continue;
          if (stat->state == 'Z' && process != pid) (void)waitpid(process, nullptr, WNOHANG);
        }
        if (stat->state == 'Z' || stat->state == 'X') continue;
        live.push_back({process, stat->group});
        const std::vector<pid_t> children = childrenOf(process).value_or(std::vector<pid_t>{});
        below.insert(below.end(), children.begin(), children.end());
      }
      *level = std::move(below);
    }
    return live;
  }

  std::optional<std::vector<Live>> liveInGroup() const {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::vector<Live> live;
    while (const dirent* entry = readdir(proc)) {
      pid_t process = 0;
      const std::string_view name = entry->d_name;
      if (std::from_chars(name.data(), name.data() + name.size(), process).ec != std::errc{}) {
        continue;
      }
      const std::optional<ProcessStat> stat = statOf(process);
      if (stat && stat->group == pid && stat->session == session && stat->state != 'Z' &&
          stat->state != 'X') {
        live.push_back({process, stat->group});
      }
    }
    closedir(proc);
    return live;
  }

  // Ends what is left of the run: SIGTERM and SIGCONT to each live process
  // once, except where a cancel reached it already, and from `termGraceMs`
  // on SIGKILL, again and again, since a process killed may leave orphans
  // of its own; until none is left and the program is reaped, or the killed
  // have had kKilledBoundMs. Meanwhile the streams are read and dropped, so
  // that a program ending its own way is not cut short by a closed pipe.
  // With the one wait of the run (waitFor), as every other wait of it.
  void endTheRest(int64_t termGraceMs) {
    for (Stream& stream : streams) stream.drop(Stream::Kept::AsItIs);
    const bool ownGroup = grouping == Grouping::OwnGroup;
    const bool cancelled = cancellation.signal() != 0;
    const int64_t killAt = monotonicMs() + termGraceMs;
    std::set<pid_t> warned;
    if (ownGroup && !cancelled && termGraceMs > 0) {
      signalProgram(SIGTERM);
      signalProgram(SIGCONT);
    }
    for (;;) {
      const std::optional<std::vector<Live>> live = liveProcesses();
      // Without /proc every process of the group counts, zombies too.
      const bool noneLeft =
          live ? live->empty() : !ownGroup || (kill(-pid, 0) != 0 && errno == ESRCH);
      if (noneLeft && programEnded) break;
      const int64_t now = monotonicMs();
      if (now >= killAt + kKilledBoundMs) break;
      for (const Live& process : live.value_or(std::vector<Live>{})) {
        if (now >= killAt) {
          (void)kill(process.pid, SIGKILL);
        } else if (!(cancelled && ownGroup && process.group == pid) &&
                   warned.insert(process.pid).second) {
          (void)kill(process.pid, SIGTERM);
          (void)kill(process.pid, SIGCONT);
        }
      }
      if (now >= killAt) signalProgram(SIGKILL);
      pause(now < killAt ? std::min(kSweepTickMs, killAt - now) : kSweepTickMs);
    }
  }

  // One tick of a sweep: reads and drops the streams while the system lets
  // the tool wait on them, else closes them and sleeps.
  void pause(int64_t ms) {
    try {
      waitFor(ms);
      return;
    } catch (const SystemError&) {
      closeStreams();
    }
    sleepMs(ms);
    reapProgram();
  }

  static void sleepMs(int64_t ms) {
    const timespec tick{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    (void)nanosleep(&tick, nullptr);
  }

  // First, so that it is last to go: the signals of the run stay as they
  // must until all of it has ended.
  WaitingSignals signals;
  Cancellation& cancellation;
  const RunOptions& options;
  WaitNotice slowCancel;
  const pid_t session;
  const bool adopting;

  // The tool's children from before the run, which are not the run's and
  // which it does not reap (the tool itself has none: it starts nothing
  // else).
  std::set<pid_t> earlierChildren;

  pid_t pid = 0;
  Grouping grouping = Grouping::OwnGroup;
  std::array<Stream, 2> streams;
  bool programEnded = false;
  bool statusLost = false;
  int64_t exitCode = 0;
  // When the run first saw a cancel, and whether it killed the program for
  // not ending on it in time.
  int64_t cancelledAt = 0;
  bool killed = false;
  bool terminalNoticeGiven = false;
  // Whether what is left of the run has been ended where it must.
  bool ended = false;
};

}  // namespace

void ProcessRunner::endWritersOf(dev_t device, ino_t inode) const {
  std::set<pid_t> warned;
  const int64_t killAt = monotonicMs() + kLeftoverGraceMs;
  for (;;) {
    const std::vector<pid_t> writers = writersBelow(device, inode);
    const int64_t now = monotonicMs();
    if (writers.empty() || now >= killAt + kKilledBoundMs) return;
    for (const pid_t process : writers) {
      if (now >= killAt) {
        (void)kill(process, SIGKILL);
      } else if (warned.insert(process).second) {
        (void)kill(process, SIGTERM);
        (void)kill(process, SIGCONT);
      }
    }
    const timespec tick{0, kSweepTickMs * 1000000};
    (void)nanosleep(&tick, nullptr);
  }
}

RunResult ProcessRunner::runCommand(const std::string& executable,
                                    const std::vector<std::string>& arguments,
                                    const RunOptions& options) const {
  Run run(runCancellation, options);
  run.start(executable, arguments);
  try {
    run.waitForEnd();
  } catch (const SystemError& systemError) {
    throw PlainFailure(concat(
        {messages::kCannotReadOutput, executable, ": ", std::strerror(systemError.errorCode)}));
  }
  return run.result(executable);
}

RunResult ProcessRunner::runCommandThrow(const std::string& executable,
                                         const std::vector<std::string>& arguments,
                                         const RunOptions& options) const {
  RunResult result = runCommand(executable, arguments, options);
  if (result.exitCode != 0) throw PlainFailure(std::move(result.standardError));
  return result;
}

}  // namespace dravelin
