// SPDX-License-Identifier: Apache-2.0
#include "lib/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "lib/file_descriptor.h"

namespace dravelin {

// Answers questions about processes from the text the kernel serves under /proc, plus one prctl
// query. File contents come in through readProcFile, which reads until end of file rather than
// trusting a size, repeats an interrupted read and drops a partial text on another error. The
// other functions parse that text. They keep no state between calls, so an answer can be out of
// date as soon as it returns.
std::optional<std::string> readProcFile(const std::string& path) {
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.isOpen()) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = read(fd.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(buffer.data(), static_cast<size_t>(count));
  }
}

std::optional<ProcessStat> statOf(pid_t pid) {
  const std::optional<std::string> text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (name) state parent group session ...": the name may hold
  // anything, so the fields are read after its last parenthesis.
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  // Skips the parenthesis and the space after it: in "7 (a) b) S 1 7 7" this lands on S, not on
  // the b inside the name.
  const char* at = text->data() + close + 2;
  const char* const end = text->data() + text->size();
  ProcessStat stat;
  stat.state = *at;
  for (pid_t* field : {&stat.parent, &stat.group, &stat.session}) {
    at = std::find(at, end, ' ');
    if (at == end || std::from_chars(at + 1, end, *field).ec != std::errc{}) return std::nullopt;
    // Steps off the space just found, so that the next search stops at the space after this
    // number, not at the same one.
    ++at;
  }
  return stat;
}

std::optional<std::vector<pid_t>> childrenOf(pid_t pid) {
  const std::string self = std::to_string(pid);
  const std::optional<std::string> text = readProcFile(
      pid == 0 ? "/proc/thread-self/children" : "/proc/" + self + "/task/" + self + "/children");
  if (!text) return std::nullopt;
  std::vector<pid_t> children;
  const char* at = text->data();
  const char* const end = at + text->size();
  while (at < end) {
    pid_t child = 0;
    const auto [next, error] = std::from_chars(at, end, child);
    if (error == std::errc{}) children.push_back(child);
    // Passes the separator after a number. Where nothing parsed, `next` equals `at`, so the loop
    // still advances by one character.
    at = next + 1;
  }
  return children;
}

bool holdsForWriting(pid_t pid, dev_t device, ino_t inode) {
  const std::string process = "/proc/" + std::to_string(pid);
  DIR* fds = opendir((process + "/fd").c_str());
  if (fds == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat status {};
    // stat follows the link to the open file itself, so a file renamed or deleted since it was
    // opened still matches.
    if (stat((process + "/fd/" + entry->d_name).c_str(), &status) != 0 || status.st_dev != device ||
        status.st_ino != inode) {
      continue;
    }
    // "flags:\t<octal>" in its fdinfo tells how it was opened.
    const std::optional<std::string> info =
        readProcFile(process + "/fdinfo/" + std::string(entry->d_name));
    const size_t at = info ? info->find("flags:") : std::string::npos;
    unsigned flags = 0;
    if (at == std::string::npos) continue;
    const char* begin = info->data() + at + 6;
    while (*begin == '\t' || *begin == ' ') ++begin;
    (void)std::from_chars(begin, info->data() + info->size(), flags, 8);
    // The access mode is a small field, not single bits: octal 0100002 masks to 2, O_RDWR, which
    // counts as writing. Flags that failed to parse stay 0, which reads as O_RDONLY.
    if ((flags & O_ACCMODE) != O_RDONLY) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
}

bool adoptsOrphans() {
  int adopting = 0;
  return prctl(PR_GET_CHILD_SUBREAPER, &adopting) == 0 && adopting != 0;
}

}  // namespace dravelin
