// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/target_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_result/command_result.h"
#include "lib/failures.h"
#include "lib/process_runner.h"

namespace dravelin {
namespace {

// What a reading gave: the plain lines as the tool prints them, or "!" and
// the failure's text form.
struct Read {
  std::string lines;
  std::vector<std::string> pieces;  // as writeLines handed them over
  std::optional<std::string> newestArm64;
};

// Reads `output` arriving in the pieces that `cuts` (offsets, ascending)
// make, each piece appended as the process runner appends a read. With
// `moveEvery` above 0, the bytes move to a new place after every so many
// pieces, as they may when the capture grows.
Read readInPieces(std::string_view output, const std::vector<size_t>& cuts, size_t moveEvery = 1) {
  TargetListing listing;
  CapturedText captured;
  size_t at = 0;
  size_t pieces = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(output.size());
  for (const size_t end : ends) {
    const size_t count = end - at;
    std::memcpy(captured.spare(count).data(), output.data() + at, count);
    captured.commit(count);
    at = end;
    if (moveEvery > 0 && ++pieces % moveEvery == 0) {
      // A copy lives in a mapping of its own, made while the old one stands.
      CapturedText moved(captured);
      captured = std::move(moved);
    }
    listing.received(captured);
  }
  Read read;
  try {
    listing.finish(captured.view());
  } catch (const Failure& failure) {
    read.lines = "!" + failure.textForm();
    return read;
  }
  listing.writeLines(captured.view(), [&read](std::string_view piece) {
    read.lines += piece;
    read.pieces.emplace_back(piece);
  });
  if (const auto newest = listing.newest(Archs::aarch64, captured.view())) {
    read.newestArm64 = std::string(*newest);
  }
  return read;
}

// Cases where where a read ends could matter: a marker or a line cut in
// two, and the lines that only the next line decides on.
TEST(TargetListingTest, GivesTheSameWhereverTheReadsEnd) {
  const struct {
    const char* label;
    std::string output;
    std::string expected;
  } cases[] = {
      {"plain", "banner\n@@@@@\nA-1-arm\nB-2-arm64\nC-3-arm\n", "A-1-arm\nC-3-arm\nB-2-arm64\n"},
      {"no line feed at the end", "@@@@@\nA-1-arm\nB-2-x64", "A-1-arm\nB-2-x64\n"},
      {"a second marker ends the listing", "@@@@@\nA-1-arm\nB-1-arm@@@@@C-1-mips\n",
       "A-1-arm\nB-1-arm\n"},
      {"a marker of six @", "@@@@@@A-1-arm\n", "@A-1-arm\n"},
      {"a marker right after the first", "@@@@@@@@@@A-1-mips\n", ""},
      {"at signs that make no marker", "@@@@\n@@@@@\nA@@@@-1-arm\n", "A@@@@-1-arm\n"},
      {"white space after the last target", "@@@@@\nA-1-arm\n  \n\t\n \n", "A-1-arm\n"},
      {"a line of white space between targets", "@@@@@\nA-1-arm\n \nB-1-arm\n",
       "!Exception: Unknown platform "},
      {"unicode white space between targets", "@@@@@\nA-1-arm\n\u00a0\u3000\nB-1-arm\n",
       "!Exception: Unknown platform "},
      {"white space before the first target", "@@@@@\n \n\u2028\n A-1-arm\n", "A-1-arm\n"},
      {"default line with white space, last", "@@@@@\nA-1-arm\nA-1-arm.default \n \n", "A-1-arm\n"},
      {"default line with white space, then a target",
       "@@@@@\nA-1-arm\nA-1-arm.default \n \nB-1-arm\n",
       "!Exception: Unknown platform arm.default"},
      {"default line with white space, then a line of white space and the marker",
       "@@@@@\nA-1-arm.default\t\n \n@@@@@B-1-mips", ""},
      {"a line of white space, then a default line with white space, then a target",
       "@@@@@\nA-1-arm\n \nA-1-arm.default \nB-1-arm\n", "!Exception: Unknown platform "},
      {"default line with a carriage return, last", "@@@@@\r\nA-1-arm\r\nA-1-arm.default\r\n",
       "A-1-arm\n"},
      {"default line with a carriage return, then a target",
       "@@@@@\r\nA-1-arm.default\r\nB-2-arm\r\n", "!Exception: Unknown platform arm.default"},
      {"names trimmed", "@@@@@\n\tA-1-arm \r\n\u3000B-1-x64\u00a0\n", "A-1-arm\nB-1-x64\n"},
      {"a bad last line", "@@@@@\nA-1-arm\nB-1-arm\nC-1x-arm",
       "!FormatException: Invalid radix-10 number (at character 1)\n1x\n^\n"},
      {"the first failure wins", "@@@@@\nA-1-mips\nB-x-arm\n", "!Exception: Unknown platform mips"},
      {"a platform word alone", "@@@@@\narm\n",
       "!Exception: Target arm has no version: expected a name like Demo-5.1.3.85-base-aarch64"},
      // Longer than the blocks that lines are looked for in.
      {"a second marker after lines of several blocks",
       "@@@@@\nDemo-5.1.3.85-base-aarch64\nDemo-5.1.3.86-base-armv7hl\n"
       "Demo-5.1.3.87-base-x86_64\nDemo-5.1.3.88-base-aarch64\nB-1-arm@@@@@C-1-mips\n"
       "D-1-mips\nE-1-mips\nF-1-mips\nG-1-mips\nH-1-mips\nI-1-mips\nJ-1-mips\nK-1-mips\n",
       "Demo-5.1.3.85-base-aarch64\nDemo-5.1.3.88-base-aarch64\nDemo-5.1.3.86-base-armv7hl\n"
       "B-1-arm\nDemo-5.1.3.87-base-x86_64\n"},
      {"a line of white space after lines of several blocks",
       "@@@@@\nDemo-5.1.3.85-base-aarch64\nDemo-5.1.3.86-base-armv7hl\n"
       "Demo-5.1.3.87-base-x86_64\n\t\nDemo-5.1.3.88-base-aarch64\n",
       "!Exception: Unknown platform "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Read whole = readInPieces(c.output, {});
    EXPECT_EQ(whole.lines, c.expected);
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < c.output.size(); ++cut) {
      EXPECT_EQ(readInPieces(c.output, {cut}).lines, c.expected) << "cut at " << cut;
      everyByte.push_back(cut);
    }
    EXPECT_EQ(readInPieces(c.output, everyByte).lines, c.expected) << "byte by byte";
  }
}

TEST(TargetListingTest, NewestIsAHighestVersionListedLast) {
  const struct {
    std::string listing;
    std::optional<std::string> expected;
  } cases[] = {
      {"A-5.1.3.85-x-aarch64\nB-5.1.3.85-y-aarch64\nC-5.0-z-aarch64\n", "B-5.1.3.85-y-aarch64"},
      {"A-5.10.0.1-x-aarch64\nB-5.9.0.1-y-aarch64\n", "A-5.10.0.1-x-aarch64"},
      {"A-1.0.0.0-x-arm64\nB-1-y-arm64\n", "B-1-y-arm64"},
      {"A-0x10-x-arm64\nB-15-y-arm64\nC-+3-z-arm64\n", "A-0x10-x-arm64"},
      {"A-1.2.3.4.5-x-arm64\nB-1.2.3.4-y-arm64\n", "B-1.2.3.4-y-arm64"},
      {"A-9-x-x64\nB-9-y-arm\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const Read read = readInPieces("@@@@@\n" + c.listing, {});
    EXPECT_EQ(read.newestArm64, c.expected) << c.listing;
  }
}

// The lines go out in pieces of 64 KiB, whatever follows each name in the
// output; a name longer than a piece goes on its own.
TEST(TargetListingTest, WritesTheLinesInLargePieces) {
  const Read read = readInPieces(
      "@@@@@\nA-1-arm\nB-1-arm\nC-1-x64\nD-1-arm\nE-1-arm \nF-1-arm\r\nG-1-arm\nH-1-arm", {});
  EXPECT_EQ(read.lines, "A-1-arm\nB-1-arm\nD-1-arm\nE-1-arm\nF-1-arm\nG-1-arm\nH-1-arm\nC-1-x64\n");
  EXPECT_EQ(read.pieces.size(), 1u);

  std::string output = "@@@@@\n";
  std::string expected;
  for (size_t i = 0; i < 10000; ++i) {
    const std::string name =
        "Demo-1." + std::to_string(i) + "-" + std::string(i % 40, 'x') + "-x64";
    output += name + (i % 2 == 0 ? "\n" : " \t\n");
    expected += name + "\n";
  }
  const std::string longName = "Demo-1-" + std::string(100000, 'y') + "-x64";
  output += longName + "\nZ-1-x64";
  expected += longName + "\nZ-1-x64\n";
  const Read many = readInPieces(output, {});
  EXPECT_EQ(many.lines, expected);
  ASSERT_GE(many.pieces.size(), 4u);
  for (const std::string& piece : many.pieces) EXPECT_LE(piece.size(), longName.size());
  EXPECT_TRUE(std::ranges::find(many.pieces, longName) != many.pieces.end());
}

// A name too long for its length to be kept whole is found again.
TEST(TargetListingTest, KeepsNamesOfManyMegabytes) {
  const std::string longName = "Demo-1.2-" + std::string(size_t{5} << 20, 'x') + "-arm64";
  for (const std::string& output :
       {"@@@@@\n" + longName + "\nB-1-arm\n", "@@@@@\nB-1-arm\n " + longName + " \t\r\n\n",
        "@@@@@\n" + longName + " @@@@@"}) {
    TargetListing listing;
    listing.finish(output);
    std::vector<std::string_view> names;
    for (const std::string_view name : listing.names(output)) names.push_back(name);
    ASSERT_EQ(names.size(), output.find("B-1") == output.npos ? 1u : 2u);
    EXPECT_TRUE(std::ranges::find(names, longName) != names.end());
    EXPECT_EQ(listing.newest(Archs::aarch64, output), longName);
  }
}

// A listing of some megabytes arrives in reads of odd sizes, and its bytes
// move to a new place now and then, as a growing capture may move them.
TEST(TargetListingTest, FollowsTheBytesAsTheCaptureMoves) {
  std::string output = "Welcome\n@@@@@\n";
  std::string expected;
  std::string arm64;
  for (int i = 0; i < 100000; ++i) {
    const std::string name = "Demo-" + std::to_string(i % 7) + "." + std::to_string(i) + "-b-" +
                             (i % 2 == 0 ? "arm64" : "x86_64");
    output += name + "\n";
    if (i % 2 == 0) expected += name + "\n";
    if (i % 2 == 0 && (arm64.empty() || i % 7 >= 6)) arm64 = name;
  }
  for (int i = 1; i < 100000; i += 2) {
    expected += "Demo-" + std::to_string(i % 7) + "." + std::to_string(i) + "-b-x86_64\n";
  }
  std::vector<size_t> cuts;
  for (size_t cut = 4093; cut < output.size(); cut += 4093) cuts.push_back(cut);
  const Read read = readInPieces(output, cuts, 50);
  EXPECT_EQ(read.lines, expected);
  EXPECT_EQ(read.newestArm64, arm64);
}

// A failure is kept, later reads change nothing, and finish tells it.
TEST(TargetListingTest, KeepsTheFirstFailureForFinish) {
  TargetListing listing;
  CapturedText captured("@@@@@\nA-1-mips\n");
  listing.received(captured);
  const std::string more = "B-x-arm\n";
  std::memcpy(captured.spare(more.size()).data(), more.data(), more.size());
  captured.commit(more.size());
  listing.received(captured);
  try {
    listing.finish(captured.view());
    ADD_FAILURE() << "no failure";
  } catch (const PlainFailure& failure) {
    EXPECT_EQ(failure.message, "Unknown platform mips");
  }
}

// The names as a list for the JSON answer: grouped by architecture.
TEST(TargetListingTest, NamesGroupByArchitectureForJson) {
  const std::string output = "@@@@@\nA-1-x64\nB-1-arm\nC-2-amd64\nD-1-arm64\nE-1-armv7hl\n";
  TargetListing listing;
  listing.finish(output);
  const TargetListing::Names names = listing.names(output);
  EXPECT_EQ(CommandResult(names).toJsonString(),
            R"({"result":["A-1-x64","C-2-amd64","B-1-arm","E-1-armv7hl","D-1-arm64"]})");
  EXPECT_EQ(names.size(), 5u);
  const std::vector<const Archs*> archs(listing.archs().begin(), listing.archs().end());
  EXPECT_EQ(archs, (std::vector<const Archs*>{&Archs::x86_64, &Archs::armv7, &Archs::aarch64}));
}

// Through the process runner: the listing is read from the reads as the
// program writes them.
TEST(TargetListingTest, ReadsWhatTheRunnerCaptures) {
  TargetListing listing;
  const RunResult run = ProcessRunner().runCommand(
      "/bin/sh", {"-c", "echo '@@@@@'; echo A-1-arm; sleep 0.1; echo B-2-arm64; echo C-3-arm"});
  const CapturedText captured(run.standardOutput);
  listing.received(captured);
  listing.finish(captured);
  std::string lines;
  listing.writeLines(captured,
                     [&lines](std::string_view piece) { lines += piece; });
  EXPECT_EQ(lines, "A-1-arm\nC-3-arm\nB-2-arm64\n");
}

}  // namespace
}  // namespace dravelin
