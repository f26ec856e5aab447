// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the fuzz targets share: a check that ends the run when a property
// breaks, so that libFuzzer keeps the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace dravelin::fuzz {

inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// The input cut at every NUL byte. No command-line word can hold a NUL, so
// this is how a command line looks in /proc/<pid>/cmdline.
inline std::vector<std::string> wordsOf(std::string_view data) {
  std::vector<std::string> words;
  if (data.empty()) return words;
  size_t start = 0;
  for (size_t end; (end = data.find('\0', start)) != data.npos; start = end + 1) {
    words.emplace_back(data.substr(start, end - start));
  }
  words.emplace_back(data.substr(start));
  return words;
}

}  // namespace dravelin::fuzz
