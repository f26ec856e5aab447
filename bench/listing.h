// SPDX-License-Identifier: Apache-2.0
#pragma once

// The target listing that the benchmarks read, the same as bench/run.sh
// generates: the marker line, then `lines` names of about 28 bytes, three
// architectures in turn, versions that vary in every field.

#include <cstddef>
#include <string>

namespace dravelin {

inline std::string benchmarkListing(size_t lines) {
  static constexpr const char* kArchs[] = {"armv7hl", "aarch64", "x86_64"};
  std::string listing = "@@@@@\n";
  listing.reserve(lines * 30 + 8);
  for (size_t i = 0; i < lines; ++i) {
    listing += "Demo-";
    listing += std::to_string(4 + i % 3) + '.' + std::to_string(i % 17) + '.' +
               std::to_string(i % 7) + '.' + std::to_string(i % 1000);
    listing += "-base-";
    listing += kArchs[i % 3];
    listing += '\n';
  }
  return listing;
}

}  // namespace dravelin
