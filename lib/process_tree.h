// SPDX-License-Identifier: Apache-2.0
#pragma once

// What /proc tells of processes: the one reader of it, which the runner and
// the tests share. Every answer is "nothing" where /proc cannot tell.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace dravelin {

// A process as /proc/<pid>/stat tells it.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;

  // Not a zombie, which writes nothing more, whoever is to reap it.
  bool running() const { return state != 'Z' && state != 'X'; }
};

std::optional<ProcessStat> statOf(pid_t pid);

// The children of `pid` (0: of the calling thread) as /proc lists them:
// those of its first thread, where a program's children are. A child of
// another thread is found as soon as its parent has ended, when the tool,
// their subreaper, becomes its parent.
std::optional<std::vector<pid_t>> childrenOf(pid_t pid);

// Whether `pid` holds the file `device`/`inode` open for writing, as far as
// the caller may look at its descriptors.
bool holdsForWriting(pid_t pid, dev_t device, ino_t inode);

// Whether the calling process is the subreaper of what it starts, the
// parent of their orphans.
bool adoptsOrphans();

// A small file of /proc, read whole.
std::optional<std::string> readProcFile(const std::string& path);

}  // namespace dravelin
