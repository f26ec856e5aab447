#pragma once

// Helpers that the tool's tests share.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dravelin {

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

}  // namespace dravelin
