// SPDX-License-Identifier: Apache-2.0
// End-to-end: the tool's memory stays bounded whatever the SDK prints. A
// failed SDK program that floods standard error costs the tool the head and
// the tail of what it wrote, not the whole; a listing that floods standard
// output is cut off at its bound and fails with its own message. The peak is
// the tool's own, as wait4 reports it once the tool has ended.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace dravelin {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Why the tool's peak memory says nothing of the tool here; nothing when it
// does.
std::optional<std::string> peakIsNotTheTools() {
#ifdef DRAVELIN_TOOL_SANITIZED
  return "the tool is built with AddressSanitizer, whose shadow memory and quarantine are part of "
         "its peak";
#elif defined(DRAVELIN_TOOL_EMULATED)
  return "the tool runs under qemu-user, whose own memory is part of its peak";
#else
  // valgrind puts its own libraries in front of the program it runs, and of
  // the programs that one starts when it traces them.
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::string_view(preload).find("vgpreload") != std::string_view::npos) {
    return "the tests run under valgrind, whose own memory would be part of the tool's peak";
  }
  return std::nullopt;
#endif
}

// The listing and the sign behind an entry program that each row writes
// ("sdk/sdk-chroot").
class MemoryBoundsTest : public EndToEndTest {
 protected:
  void entryProgram(const std::string& body) const {
    const fs::path path = folder / "sdk" / "sdk-chroot";
    write(path, "#!/bin/bash\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }
};

// 256 MiB on standard error from a failed SDK program, for either command,
// and a gigabyte of listing: the tool ends with the failure, keeps its peak
// under the row's bound, and tells what it kept.
//
// The bounds: the tool itself, its own few MiB, plus what it keeps. Of
// standard error that is 2 MiB (the head and the tail) and the copies that
// the failure's message is made of, about 10 MiB in all; 64 MiB leaves room
// for a C library that keeps freed memory, and is a twentieth of the 1.5 GB
// that keeping the whole stream took. Of standard output the tool keeps up
// to 256 MiB, which its buffer reaches by powers of two: the last growth
// copies 128 MiB into a buffer of 256 MiB, so 320 MiB with the same room,
// against 1.5 GB for a gigabyte kept whole. A buffer that doubled from
// another size could reach just under 256 MiB and then double past it, up
// to 512 MiB at the copy, as the reads of the moment happened to fall.
TEST_F(MemoryBoundsTest, AFloodCostsTheToolItsBoundOnly) {
  if (const std::optional<std::string> why = peakIsNotTheTools()) GTEST_SKIP() << *why;
  const int64_t kFlood = 256 * kMiB;
  // "first\n", the flood, "last\n"; 1 MiB of each end is kept.
  const std::string kept = "first\n" + std::string(kMiB - 6, 'e') + "\n[" +
                           std::to_string(kFlood + 11 - 2 * kMiB) + " bytes left out]\n" +
                           std::string(kMiB - 5, 'e') + "last\n";
  const std::string errorFlood = "{ printf 'first\\n'; head -c " + std::to_string(kFlood) +
                                 " /dev/zero | tr '\\0' e; printf 'last\\n'; } >&2; exit 3\n";
  struct Row {
    const char* label;
    std::vector<std::string> words;
    std::string entryProgram;
    std::string err;
    int64_t boundKb;
  };
  const std::vector<std::string> targetsWords{"psdk-targets", "--psdkPath", "sdk"};
  const std::vector<Row> rows = {
      {"sign, standard error", signWords, errorFlood, "Error: Exception: " + kept + "\n",
       64 * 1024},
      {"psdk-targets, standard error", targetsWords, errorFlood, "Error: Exception: " + kept + "\n",
       64 * 1024},
      {"psdk-targets, standard output", targetsWords,
       "echo @@@@@; head -c " + std::to_string(1024 * kMiB) + " /dev/zero | tr '\\0' o\n",
       "Error: Exception: The SDK program wrote more than 268435456 bytes to standard output\n",
       320 * 1024},
  };
  const PackageState package = stateOf(rpm);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    entryProgram(row.entryProgram);
    StartedTool tool(Launch{row.words});
    rusage usage{};
    const std::optional<int> status = tool.end(std::chrono::seconds(120), &usage);
    ASSERT_TRUE(status) << "the tool did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    EXPECT_EQ(read("out"), "");
    EXPECT_EQ(difference(read("err"), row.err), "");
    EXPECT_LT(usage.ru_maxrss, row.boundKb)
        << "the tool grew to " << usage.ru_maxrss / 1024 << " MiB";
  }
  expectSameState(package, stateOf(rpm), "after the failed sign");
}

}  // namespace
}  // namespace dravelin
