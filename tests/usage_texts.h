// SPDX-License-Identifier: Apache-2.0
#pragma once

// The usage texts that the tool prints, byte for byte, as the unit tests of
// the command runner and the end-to-end transcripts both expect them.

#include <string>

namespace dravelin {

inline const std::string kGlobalUsage =
    "Global options:\n"
    "-h, --help    Print this usage information\n"
    "\n"
    "Available commands:\n"
    "  psdk-targets   Output available targets\n"
    "  sign           Command for signing rpm package\n"
    "\n"
    "\n";

inline const std::string kSignUsage =
    "Command for signing rpm package\n"
    "\n"
    "Usage: sign [arguments]\n"
    "-h, --[no-]help               Print this usage information\n"
    "    --certPath (mandatory)    Path to the sign cert file\n"
    "    --keyPath (mandatory)     Path to the sign key file\n"
    "    --psdkPath (mandatory)    Path to the tavrin psdk directory\n"
    "    --rpmPath (mandatory)     Path to the rpm package file to be signed\n"
    "\n"
    "Run \"dravelin --help\" to see global options.\n";

inline const std::string kTargetsUsage =
    "Output available targets\n"
    "\n"
    "Usage: psdk-targets [arguments]\n"
    "-h, --[no-]help               Print this usage information\n"
    "    --psdkPath (mandatory)    Path to the tavrin psdk directory\n"
    "    --target-platform         [arm, arm64, x64]\n"
    "    --[no-]json               Output targets in JSON format\n"
    "\n"
    "Run \"dravelin --help\" to see global options.\n";

}  // namespace dravelin
