// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace dravelin {

// True when `path` names a regular file or a link to one; a directory is no
// file. A path the system cannot test (a name too long, a loop of links, a
// folder that may not be searched) raises a FileFailure with its error.
bool fileExists(const std::string& path);

}  // namespace dravelin
