// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers that the tool's tests share.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

// Whether `pid` is a process that still runs: not gone, not a zombie, which
// writes nothing more, whoever is to reap it.
inline bool isRunning(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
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
// For waiting on other processes, which a loaded machine may slow down to
// any degree: the bound is generous, and a condition that holds at once
// costs nothing.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reaps the child `pid` once it has ended and gives its wait status;
// nothing when it has not ended within `bound`.
inline std::optional<int> endOfChild(pid_t pid,
                                     std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  int status = 0;
  pid_t reaped = 0;
  if (!eventually([&] { return (reaped = waitpid(pid, &status, WNOHANG)) != 0; }, bound) ||
      reaped != pid) {
    return std::nullopt;
  }
  return status;
}

}  // namespace dravelin
