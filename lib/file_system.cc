// SPDX-License-Identifier: Apache-2.0
#include "lib/file_system.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/failures.h"
#include "lib/messages.h"

namespace dravelin {

bool fileExists(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) return S_ISREG(status.st_mode);
  // A dangling link also gives ENOENT, since stat() follows links; ENOTDIR means an earlier part
  // of the path is no folder, as in "a.txt/b".
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw FileFailure(messages::kCannotCheckExistence, path, OsError::fromErrno(errno));
}

}  // namespace dravelin
