// SPDX-License-Identifier: Apache-2.0
#pragma once

// One sign of a package at a time. A run locks (flock) the package's file
// and its copy for as long as it lives, so that a run through any path that
// names the package finds one or the other locked, even after a signer has
// renamed a new file over the package. A copy that no run holds was left by
// a run that nothing could stop (SIGKILL, a crash, a power loss).

#include <string>

#include "lib/copy_record.h"
#include "lib/file_ops.h"

namespace dravelin {

// Locks the open file `fd` for this run, without waiting: false when another
// run holds it. A file system without locks leaves the copy's name as the
// only guard, and counts as locked.
bool lockForThisRun(int fd);

// What is found at a copy's name.
struct FoundCopy {
  enum class Kind {
    Nothing,
    // Not a regular file of the effective user, mode 0600, with one link:
    // never the tool's, whoever put it there.
    NotTheTools,
    // Held by a run that is still at work.
    InProgress,
    // Left by a run, and holds what its record says.
    Whole,
    // Left by a run, but not whole or not verifiable: `problem` says why,
    // in words that follow "it ...".
    NotWhole,
  };
  Kind kind = Kind::Nothing;
  CopyRecord record;
  std::string problem;
};

// Tells what has the name `name` in `folder`, reading a left copy whole to
// check it against its record.
FoundCopy examineCopyName(int folder, const std::string& name, const Progress& between = {});

}  // namespace dravelin
