// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/psdk_targets_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_result/command_result.h"
#include "lib/failures.h"
#include "lib/utils.h"

namespace dravelin {
namespace {

// The targets walked architecture by architecture, as "arch:name" texts;
// a failure gives "!" and its text form.
std::vector<std::string> walk(std::string_view output) {
  // Stays empty when no targets are found, so an expected `{}` means a listing that parsed without
  // failure and named nothing.
  std::vector<std::string> walked;
  try {
    // The whole listing is parsed before the first pass of the loop, and the returned map lives
    // until the loop ends. The outer order is that of the map's entries, so the expectations also
    // pin the order of the architectures.
    for (const auto& [arch, targets] : PsdkTargetsCommand::parseTargets(output)) {
      for (const PsdkTarget& target : targets) {
        // Copies the name, which is a view into `output`, so the result stays valid once the
        // listing is gone.
        walked.push_back(std::string(arch->name) + ":" + std::string(target.name()));
      }
    }
  } catch (const Failure& failure) {
    // Replaces the list instead of adding to it: a listing that fails gives exactly one entry,
    // even when good targets stand before the bad line.
    return {"!" + failure.textForm()};
  }
  return walked;
}

TEST(ParseTargetsTest, GroupsByArchitectureInOrderOfFirstAppearance) {
  // The 32-bit target comes first, so armv7 must lead although its index is higher than that of
  // aarch64. The empty line and the ".default" line must leave no entry.
  const std::string output =
      "Entering the SDK\n@@@@@\n"
      "Demo-5.0.0.60-base-armv7hl\n"
      "Demo-5.0.0.60-base-aarch64\n"
      "\n"
      "Demo-5.1.3.85-base-aarch64\n"
      "Demo-5.1.3.85-base-aarch64.default\n"
      "Demo-5.1.3.85-base-x86_64\n";
  EXPECT_EQ(walk(output), (std::vector<std::string>{
                              "armv7:Demo-5.0.0.60-base-armv7hl",
                              "aarch64:Demo-5.0.0.60-base-aarch64",
                              "aarch64:Demo-5.1.3.85-base-aarch64",
                              "x86_64:Demo-5.1.3.85-base-x86_64",
                          }));
}

TEST(ParseTargetsTest, ListingRules) {
  struct Case {
    const char* label;
    // Owned by the case, so the views that parsing makes into it stay valid throughout the call to
    // `walk`.
    std::string output;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Where the listing starts and ends.
      {"no marker", "Demo-5.0.0.60-base-aarch64\n", {}},
      {"nothing after the marker", "@@@@@ \n\t\r\n", {}},
      {"empty output", "", {}},
      {"text before the marker is ignored",
       "banner A-1-arm\n@@@@@\nB-2-arm64\nC-3-arm\n",
       {"aarch64:B-2-arm64", "armv7:C-3-arm"}},
      {"no line feed at the end", "@@@@@\nA-1-arm\nB-2-x64", {"armv7:A-1-arm", "x86_64:B-2-x64"}},
      {"a second marker ends the listing", "@@@@@\nA-1-arm\n@@@@@\nB-2-arm\n", {"armv7:A-1-arm"}},
      {"a second marker in a line ends it there",
       "@@@@@\nA-1-arm\nB-1-arm@@@@@C-1-mips\n",
       {"armv7:A-1-arm", "armv7:B-1-arm"}},
      {"a marker of six @", "@@@@@@A-1-arm\n", {"armv7:@A-1-arm"}},
      {"a marker right after the first", "@@@@@@@@@@A-1-mips\n", {}},
      {"at signs that make no marker", "@@@@\n@@@@@\nA@@@@-1-arm\n", {"armv7:A@@@@-1-arm"}},
      // Trimming: the whole listing, then each line.
      {"lines trimmed", "@@@@@\n  A-1-x64 \t\n", {"x86_64:A-1-x64"}},
      {"unicode white space trimmed", "@@@@@\n\u00a0A-1-arm\u3000\n", {"armv7:A-1-arm"}},
      {"names trimmed at both ends",
       "@@@@@\n\tA-1-arm \r\n\u3000B-1-x64\u00a0\n",
       {"armv7:A-1-arm", "x86_64:B-1-x64"}},
      {"carriage returns trimmed",
       "@@@@@\r\nA-1-arm\r\nB-2-arm64\r\n",
       {"armv7:A-1-arm", "aarch64:B-2-arm64"}},
      {"white space before the first target", "@@@@@\n \n\u2028\n A-1-arm\n", {"armv7:A-1-arm"}},
      {"white space after the last target", "@@@@@\nA-1-arm\n  \n\t\n \n", {"armv7:A-1-arm"}},
      {"a line of spaces between targets",
       "@@@@@\nA-1-arm\n   \nB-1-arm\n",
       {"!Exception: Unknown platform "}},
      {"unicode white space between targets",
       "@@@@@\nA-1-arm\n\u00a0\u3000\nB-1-arm\n",
       {"!Exception: Unknown platform "}},
      // ".default" lines, tested before the line is trimmed.
      {"default line last with carriage return is skipped",
       "@@@@@\r\nA-1-arm\r\nA-1-arm.default\r\n",
       {"armv7:A-1-arm"}},
      {"default line in the middle keeps its carriage return",
       "@@@@@\r\nA-1-arm.default\r\nB-2-arm\r\n",
       {"!Exception: Unknown platform arm.default"}},
      {"default line with trailing space is not skipped",
       "@@@@@\nA-1-arm.default \nB-1-arm\n",
       {"!Exception: Unknown platform arm.default"}},
      {"default line with white space, last, loses it to the listing's trimming",
       "@@@@@\nA-1-arm\nA-1-arm.default \n \n",
       {"armv7:A-1-arm"}},
      {"default line with white space before a line of white space and the marker",
       "@@@@@\nA-1-arm.default\t\n \n@@@@@B-1-mips",
       {}},
      {"a line of white space, then a default line with white space, then a target",
       "@@@@@\nA-1-arm\n \nA-1-arm.default \nB-1-arm\n",
       {"!Exception: Unknown platform "}},
      {"capital DEFAULT is not skipped",
       "@@@@@\nA-1-arm.DEFAULT\n",
       {"!Exception: Unknown platform arm.DEFAULT"}},
      // Targets and failures.
      {"same name twice is kept twice",
       "@@@@@\nA-1-arm\nA-1-arm\n",
       {"armv7:A-1-arm", "armv7:A-1-arm"}},
      {"two pieces: the platform word is no version",
       "@@@@@\n5.1.3.85-aarch64\n",
       {"!FormatException: Invalid radix-10 number (at character 1)\naarch64\n^\n"}},
      {"empty version piece",
       "@@@@@\nDemo--5.1.3.85-aarch64\n",
       {"!FormatException: Invalid number (at character 1)\n\n^\n"}},
      {"a bad last line",
       "@@@@@\nA-1-arm\nB-1-arm\nC-1x-arm",
       {"!FormatException: Invalid radix-10 number (at character 1)\n1x\n^\n"}},
      {"platform failure wins over version failure",
       "@@@@@\nA-x-mips\n",
       {"!Exception: Unknown platform mips"}},
      {"the first failure ends the call",
       "@@@@@\nA-1-mips\nB-x-arm\n",
       {"!Exception: Unknown platform mips"}},
      {"a platform word alone",
       "@@@@@\naarch64\n",
       {"!Exception: Target aarch64 has no version: expected a name like "
        "Demo-5.1.3.85-base-aarch64"}},
      {"a word alone that names no platform",
       "@@@@@\nDemo\n",
       {"!Exception: Unknown platform Demo"}},
  };
  // The label is printed on a mismatch, and EXPECT lets the remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(walk(c.output), c.expected) << c.label;
}

// The list of all names, as the JSON answer carries it: grouped by
// architecture, each group in listing order.
TEST(ParseTargetsTest, NamesGroupByArchitecture) {
  // "x64" and "amd64" name one architecture, as do "arm" and "armv7hl". So A and C form the first
  // group, B and E the second, and D the last.
  const std::string output = "@@@@@\nA-1-x64\nB-1-arm\nC-2-amd64\nD-1-arm64\nE-1-armv7hl\n";
  // Needs the named string above: the map holds views into it, and the overload for a temporary
  // string is deleted.
  const TargetMap targets = PsdkTargetsCommand::parseTargets(output);
  const std::vector<std::string_view> names = targets.names();
  EXPECT_EQ(CommandResult(names).toJsonString(),
            R"({"result":["A-1-x64","C-2-amd64","B-1-arm","E-1-armv7hl","D-1-arm64"]})");
  // The explicit string_view picks the overload; a bare literal would convert equally well to the
  // deleted one for std::string&& and be ambiguous.
  EXPECT_TRUE(PsdkTargetsCommand::parseTargets(std::string_view("@@@@@\n")).names().empty());
}

// The newest target of an architecture: a highest version, compared as
// numbers, and of equal ones the one listed last.
TEST(NewestTargetTest, IsAHighestVersionListedLast) {
  // Far more targets than a short list holds: the highest version shared
  // by many, scattered among lower ones.
  std::string manyTies;
  // Overwritten at each name with the highest version, so after the loop it holds the last one
  // listed.
  std::string lastOfTheHighest;
  for (int i = 0; i < 1000; ++i) {
    // Cycles through 0, 2, 4, 1, 3, so every fifth name has version 3.4, starting with T2. The
    // last is T997, as 997 * 7 = 6979 leaves 4 when divided by 5.
    const std::string version = std::to_string(i * 7 % 5);
    const std::string name = concat({"T", std::to_string(i), "-3.", version, "-x-arm64"});
    if (version == "4") lastOfTheHighest = name;
    manyTies += name + "\n";
  }
  const struct {
    std::string listing;
    std::string expected;
  } cases[] = {
      {"A-5.1.3.85-x-aarch64\nB-5.1.3.85-y-aarch64\nC-5.0-z-aarch64\n", "B-5.1.3.85-y-aarch64"},
      {"A-5.10.0.1-x-aarch64\nB-5.9.0.1-y-aarch64\n", "A-5.10.0.1-x-aarch64"},
      {"A-1.0.0.0-x-arm64\nB-1-y-arm64\n", "B-1-y-arm64"},
      {"A-0x10-x-arm64\nB-15-y-arm64\nC-+3-z-arm64\n", "A-0x10-x-arm64"},
      {"A-1.2.3.4.5-x-arm64\nB-1.2.3.4-y-arm64\n", "B-1.2.3.4-y-arm64"},
      {"A-9-x-arm64\n", "A-9-x-arm64"},
      {manyTies, lastOfTheHighest},
  };
  for (const auto& c : cases) {
    const std::string output = "@@@@@\n" + c.listing;
    // Not const, because `newest` sorts the vector inside the map.
    TargetMap targets = PsdkTargetsCommand::parseTargets(output);
    std::vector<PsdkTarget>* arm64 = targets.find(Archs::aarch64);
    // ASSERT rather than EXPECT: it leaves the test before the null pointer would be dereferenced
    // below.
    ASSERT_NE(arm64, nullptr) << c.listing;
    EXPECT_EQ(PsdkTargetsCommand::newest(*arm64).name(), c.expected) << c.listing;
  }
}

TEST(ArchsTest, FromPlatformMatchesWordsExactly) {
  EXPECT_EQ(&Archs::fromPlatform("armv7hl"), &Archs::armv7);
  EXPECT_EQ(&Archs::fromPlatform("amd64"), &Archs::x86_64);
  EXPECT_EQ(&Archs::fromPlatform("arm64ec"), &Archs::aarch64);
  EXPECT_EQ(&Archs::fromPlatform("arm"), &Archs::armv7);
  EXPECT_EQ(&Archs::fromPlatform("x64"), &Archs::x86_64);
  // Wrong case, a leading space, no text at all and an unknown word must each fail: the word is
  // neither folded nor trimmed.
  for (const char* word : {"ARM64", "Arm64", " arm64", "", "mips"}) {
    try {
      Archs::fromPlatform(word);
      // Reached only when the call above returns instead of throwing.
      ADD_FAILURE() << "no failure for " << word;
    } catch (const PlainFailure& failure) {
      // The word is repeated unchanged, so the empty one leaves a message that ends in a space.
      EXPECT_EQ(failure.message, "Unknown platform " + std::string(word));
    }
  }
}

TEST(ArchsTest, EveryValueIsNamedByItsOwnNameAndPrints) {
  for (const Archs* arch : Archs::values) {
    // Compares addresses, as each architecture exists once. Its own name must therefore be among
    // its platform words.
    EXPECT_EQ(&Archs::fromPlatform(arch->name), arch);
    EXPECT_EQ(arch->toString(), "Archs." + std::string(arch->name));
  }
  // The index is more than a label: TargetListing uses it as the slot of its tables per
  // architecture and packs it into its records.
  EXPECT_EQ(Archs::aarch64.index, 0);
  EXPECT_EQ(Archs::x86_64.index, 2);
}

TEST(PsdkTargetTest, TextFormEqualityAndHash) {
  // The same text in two buffers, so that equal targets share no storage.
  constexpr std::string_view kListing = "@@@@@\nDemo-5.1.3.85-base-aarch64\n";
  const std::string listing(kListing);
  const std::string copy(kListing);
  TargetMap first = PsdkTargetsCommand::parseTargets(listing);
  TargetMap second = PsdkTargetsCommand::parseTargets(copy);
  // Refers into the vector held by `first`, so the map and the listing behind it must both outlive
  // it.
  const PsdkTarget& a = first.find(Archs::aarch64)->front();
  const PsdkTarget& b = second.find(Archs::aarch64)->front();
  EXPECT_EQ(a.toString(),
            "Demo-5.1.3.85-base-aarch64, [Demo, 5.1.3.85, base, aarch64], Archs.aarch64, 5.1.3.85");
  EXPECT_EQ(a.version(), Version(5, 1, 3, 85));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hashCode(), b.hashCode());

  // Same architecture and version, but another platform word in the name: the text of the name
  // decides.
  EXPECT_FALSE(a == PsdkTarget("Demo-5.1.3.85-base-arm64", Archs::aarch64));
  // Same name under another architecture. The constructor takes the architecture as given, without
  // checking it against the name.
  EXPECT_FALSE(a == PsdkTarget("Demo-5.1.3.85-base-aarch64", Archs::armv7));
}

TEST(PsdkTargetTest, PartsKeepEveryPieceEmptyOnesIncluded) {
  // Each name needs a readable version as its second piece, or construction throws. A dash at
  // either end adds an empty piece, so the five dashes of "Demo-5.1--x--" give six pieces.
  const struct {
    std::string_view name;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"Demo-5.1.3.85-base-aarch64", {"Demo", "5.1.3.85", "base", "aarch64"}},
      {"Demo-5.1", {"Demo", "5.1"}},
      {"-5.1", {"", "5.1"}},
      {"Demo-5.1-", {"Demo", "5.1", ""}},
      {"Demo-5.1--x--", {"Demo", "5.1", "", "x", "", ""}},
  };
  for (const auto& [name, parts] : cases) {
    SCOPED_TRACE(name);
    // The architecture plays no part in the splitting, so names without a platform word serve here
    // too.
    const PsdkTarget target(name, Archs::aarch64);
    EXPECT_EQ(target.parts(), parts);
    // The version comes from the second piece even when the first is empty, as in "-5.1".
    EXPECT_EQ(target.version(), Version::fromString(parts[1]));
  }
}

}  // namespace
}  // namespace dravelin
