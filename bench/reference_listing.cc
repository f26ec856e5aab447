// SPDX-License-Identifier: Apache-2.0
// The reference that bench/run.sh holds the tool's reading of a large
// listing to: a careful plain reader of the same listing, taken on standard
// input. One read loop, views into what was read, a linear scan for the
// newest target. It knows the listing that run.sh generates (ASCII, plain
// decimal versions) and stops with status 1 on anything else, so that its
// time is never that of a shortcut.
//
//   <listing run> | reference_listing            all names, one per line
//   <listing run> | reference_listing aarch64    the newest aarch64 target
//                                                (or armv7hl, x86_64)

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::array<std::string_view, 3> kArchs = {"aarch64", "armv7hl", "x86_64"};

struct Target {
  std::string_view name;
  std::array<int64_t, 4> version;
};

[[noreturn]] void fail(std::string_view why, std::string_view line) {
  std::fprintf(stderr, "reference_listing: %.*s: %.*s\n", static_cast<int>(why.size()), why.data(),
               static_cast<int>(line.size()), line.data());
  std::exit(1);
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::array<int64_t, 4> versionOf(std::string_view name) {
  const size_t first = name.find('-');
  if (first == name.npos) fail("no version", name);
  std::string_view text = name.substr(first + 1);
  text = text.substr(0, text.find('-'));
  std::array<int64_t, 4> version{};
  for (size_t i = 0;; ++i) {
    const size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    int64_t value = 0;
    const auto read = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || read.ptr != piece.data() + piece.size()) fail("bad version", name);
    if (i < version.size()) version[i] = value;
    if (dot == text.npos) return version;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string input;
  std::array<char, 65536> block{};
  for (ssize_t got = 0; (got = read(0, block.data(), block.size())) != 0;) {
    if (got < 0) fail("cannot read", "standard input");
    input.append(block.data(), static_cast<size_t>(got));
  }

  // The lines between the first marker and the next.
  std::array<std::vector<Target>, kArchs.size()> targets;
  std::array<size_t, kArchs.size()> order{};
  size_t archsSeen = 0;
  std::string_view listing = input;
  const size_t marker = listing.find("@@@@@");
  listing = marker == listing.npos ? std::string_view() : listing.substr(marker + 5);
  listing = trim(listing.substr(0, listing.find("@@@@@")));
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing = end == listing.npos ? std::string_view() : listing.substr(end + 1);
    if (line.empty() || line.ends_with(".default")) continue;
    const std::string_view name = trim(line);
    const std::string_view word = name.substr(name.rfind('-') + 1);
    size_t arch = 0;
    while (arch < kArchs.size() && kArchs[arch] != word) ++arch;
    if (arch == kArchs.size()) fail("unknown platform", name);
    if (targets[arch].empty()) order[archsSeen++] = arch;
    targets[arch].push_back({name, versionOf(name)});
  }

  // Through stdio's buffer, name by name.
  auto print = [](std::string_view name) {
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::fputc('\n', stdout);
  };
  if (argc > 1) {
    size_t arch = 0;
    while (arch < kArchs.size() && kArchs[arch] != argv[1]) ++arch;
    if (arch == kArchs.size() || targets[arch].empty()) fail("no target for", argv[1]);
    const Target* newest = &targets[arch].front();
    for (const Target& target : targets[arch]) {
      if (target.version >= newest->version) newest = &target;
    }
    print(newest->name);
  } else {
    for (size_t i = 0; i < archsSeen; ++i) {
      for (const Target& target : targets[order[i]]) print(target.name);
    }
    // The tool prints one empty line for a listing without targets.
    if (archsSeen == 0) std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}
