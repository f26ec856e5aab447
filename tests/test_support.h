// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers that the tool's tests share.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "lib/process_tree.h"

namespace dravelin {

// The bytes of the file at `path`; "" when it cannot be opened. A read that
// fails ends the text instead of throwing: a file under /proc fails with
// ESRCH once its process has ended between the open and the read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in `folder`.
inline std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The pattern of `size` bytes that the child probe writes (see
// tests/programs/child_probe.cc): 16-byte records, each `tag`, its index in
// 14 digits and a line feed, so that a lost, doubled or misplaced piece
// shows at its offset.
inline std::string patternText(size_t size, char tag) {
  std::string text(size + 16, '\0');
  for (size_t record = 0; record * 16 < size; ++record) {
    // A record that came out short would shift every one after it.
    if (std::snprintf(&text[record * 16], 17, "%c%014zu\n", tag, record) != 16) {
      ADD_FAILURE() << "record " << record << " is not 16 bytes";
      break;
    }
  }
  text.resize(size);
  return text;
}

// Empty when equal; otherwise where the texts part, without printing
// megabytes.
inline std::string difference(std::string_view actual, std::string_view expected) {
  if (actual == expected) return "";
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return "size " + std::to_string(actual.size()) + " instead of " +
         std::to_string(expected.size()) + ", first difference at offset " + std::to_string(at);
}

// Whether `pid` is a process that still runs: not gone, not a zombie, which
// writes nothing more, whoever is to reap it.
inline bool isRunning(pid_t pid) {
  const std::optional<ProcessStat> stat = statOf(pid);
  return stat && stat->running();
}

// The failure of kind F that `action` throws; a test failure when it throws
// none.
template <typename F>
std::optional<F> failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const F& failure) {
    return failure;
  }
  ADD_FAILURE() << "nothing was thrown";
  return std::nullopt;
}

// A fresh folder under /tmp, removed with all it holds at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = "/tmp/dravelin-test-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  ~TemporaryFolder() { std::filesystem::remove_all(folder); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return folder; }

 private:
  std::filesystem::path folder;
};

// Makes `path` the working directory for the life of the object.
class ScopedDirectory {
 public:
  explicit ScopedDirectory(const std::filesystem::path& path)
      : saved(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedDirectory() { std::filesystem::current_path(saved); }
  ScopedDirectory(const ScopedDirectory&) = delete;
  ScopedDirectory& operator=(const ScopedDirectory&) = delete;

 private:
  std::filesystem::path saved;
};

// Polls `condition` until it holds or `bound` has passed; whether it held.
// Only for what no event tells (a process that has exec'd a program, the
// state of another process): a wait for a file or for a process's end
// blocks on it below. The bound is generous, since a loaded machine may
// slow other processes down to any degree, and a condition that holds at
// once costs nothing.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Milliseconds left until `deadline`, for poll.
inline int msUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Waits until `condition`, which looks at files in `folder`, holds or
// `bound` has passed; whether it held. It looks again whenever a file of the
// folder is written, moved in or removed (inotify), so it blocks on what the
// other process does instead of polling.
inline bool whenFolderShows(const std::filesystem::path& folder,
                            const std::function<bool()>& condition,
                            std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (events < 0 ||
      inotify_add_watch(events, folder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE) < 0) {
    if (events >= 0) close(events);
    return eventually(condition, bound);  // no inotify here
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool held = condition();
  while (!held) {
    pollfd ready{events, POLLIN, 0};
    if (poll(&ready, 1, msUntil(deadline)) <= 0) break;
    alignas(inotify_event) char buffer[4096];
    while (read(events, buffer, sizeof buffer) > 0) {
    }
    held = condition();
  }
  close(events);
  return held || condition();
}

// Waits until the process `pid` has ended (a zombie has) or `bound` has
// passed; whether it ended. Blocks on the process's pidfd, which becomes
// readable at its end.
inline bool whenEnded(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) {
    if (errno == ESRCH) return true;
    // No pidfd here (an old kernel, or an emulator without it).
    return eventually([&] { return !isRunning(pid); }, bound);
  }
  pollfd ended{handle, POLLIN, 0};
  const int ready = poll(&ended, 1, static_cast<int>(bound.count()));
  close(handle);
  return ready > 0;
}

// Reaps the child `pid` once it has ended and gives its wait status;
// nothing when it has not ended within `bound`. With `usage`, also what the
// child used (wait4's rusage: its peak resident memory, for one).
inline std::optional<int> endOfChild(pid_t pid,
                                     std::chrono::milliseconds bound = std::chrono::seconds(20),
                                     rusage* usage = nullptr) {
  int status = 0;
  if (!whenEnded(pid, bound) || wait4(pid, &status, 0, usage) != pid) return std::nullopt;
  return status;
}

}  // namespace dravelin
