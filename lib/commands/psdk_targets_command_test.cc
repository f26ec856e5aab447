// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/psdk_targets_command.h"

#include <gtest/gtest.h>

#include "lib/failures.h"

namespace dravelin {
namespace {

// The targets walked architecture by architecture, as "arch:name" texts;
// a failure gives "!" and its text form.
std::vector<std::string> walk(std::string_view output) {
  std::vector<std::string> walked;
  try {
    for (const auto& [arch, targets] : PsdkTargetsCommand::parseTargets(output)) {
      for (const PsdkTarget& target : targets) {
        walked.push_back(std::string(arch->name) + ":" + std::string(target.name()));
      }
    }
  } catch (const Failure& failure) {
    return {"!" + failure.textForm()};
  }
  return walked;
}

TEST(ParseTargetsTest, GroupsByArchitectureInOrderOfFirstAppearance) {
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
    std::string output;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no marker", "Demo-5.0.0.60-base-aarch64\n", {}},
      {"nothing after the marker", "@@@@@ \n\t\r\n", {}},
      {"empty output", "", {}},
      {"a second marker ends the listing", "@@@@@\nA-1-arm\n@@@@@\nB-2-arm\n", {"armv7:A-1-arm"}},
      {"lines trimmed", "@@@@@\n  A-1-x64 \t\n", {"x86_64:A-1-x64"}},
      {"carriage returns trimmed",
       "@@@@@\r\nA-1-arm\r\nB-2-arm64\r\n",
       {"armv7:A-1-arm", "aarch64:B-2-arm64"}},
      {"default line last with carriage return is skipped",
       "@@@@@\r\nA-1-arm\r\nA-1-arm.default\r\n",
       {"armv7:A-1-arm"}},
      {"default line in the middle keeps its carriage return",
       "@@@@@\r\nA-1-arm.default\r\nB-2-arm\r\n",
       {"!Exception: Unknown platform arm.default"}},
      {"default line with trailing space is not skipped",
       "@@@@@\nA-1-arm.default \nB-1-arm\n",
       {"!Exception: Unknown platform arm.default"}},
      {"capital DEFAULT is not skipped",
       "@@@@@\nA-1-arm.DEFAULT\n",
       {"!Exception: Unknown platform arm.DEFAULT"}},
      {"a line of spaces between targets",
       "@@@@@\nA-1-arm\n   \nB-1-arm\n",
       {"!Exception: Unknown platform "}},
      {"same name twice is kept twice",
       "@@@@@\nA-1-arm\nA-1-arm\n",
       {"armv7:A-1-arm", "armv7:A-1-arm"}},
      {"two pieces: the platform word is no version",
       "@@@@@\n5.1.3.85-aarch64\n",
       {"!FormatException: Invalid radix-10 number (at character 1)\naarch64\n^\n"}},
      {"empty version piece",
       "@@@@@\nDemo--5.1.3.85-aarch64\n",
       {"!FormatException: Invalid number (at character 1)\n\n^\n"}},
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
      {"unicode white space trimmed", "@@@@@\n\u00a0A-1-arm\u3000\n", {"armv7:A-1-arm"}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.output), c.expected) << c.label;
}

TEST(ArchsTest, FromPlatformMatchesWordsExactly) {
  EXPECT_EQ(&Archs::fromPlatform("armv7hl"), &Archs::armv7);
  EXPECT_EQ(&Archs::fromPlatform("amd64"), &Archs::x86_64);
  EXPECT_EQ(&Archs::fromPlatform("arm64ec"), &Archs::aarch64);
  EXPECT_EQ(&Archs::fromPlatform("arm"), &Archs::armv7);
  EXPECT_EQ(&Archs::fromPlatform("x64"), &Archs::x86_64);
  for (const char* word : {"ARM64", "Arm64", " arm64", "", "mips"}) {
    try {
      Archs::fromPlatform(word);
      ADD_FAILURE() << "no failure for " << word;
    } catch (const PlainFailure& failure) {
      EXPECT_EQ(failure.message, "Unknown platform " + std::string(word));
    }
  }
}

TEST(ArchsTest, EveryValueIsNamedByItsOwnNameAndPrints) {
  for (const Archs* arch : Archs::values) {
    EXPECT_EQ(&Archs::fromPlatform(arch->name), arch);
    EXPECT_EQ(arch->toString(), "Archs." + std::string(arch->name));
  }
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
  const PsdkTarget& a = first.find(Archs::aarch64)->front();
  const PsdkTarget& b = second.find(Archs::aarch64)->front();
  EXPECT_EQ(a.toString(),
            "Demo-5.1.3.85-base-aarch64, [Demo, 5.1.3.85, base, aarch64], Archs.aarch64, 5.1.3.85");
  EXPECT_EQ(a.version(), Version(5, 1, 3, 85));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hashCode(), b.hashCode());

  const PsdkTarget other("Demo-5.1.3.85-base-arm64", {"Demo", "5.1.3.85", "base", "arm64"},
                         Archs::aarch64);
  EXPECT_FALSE(a == other);
  const PsdkTarget sameNameOtherArch("Demo-5.1.3.85-base-aarch64",
                                     {"Demo", "5.1.3.85", "base", "aarch64"}, Archs::armv7);
  EXPECT_FALSE(a == sameNameOtherArch);
}

TEST(PsdkTargetTest, PartsKeepEveryPieceEmptyOnesIncluded) {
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
    EXPECT_EQ(PsdkTarget(name, Archs::aarch64).parts(), parts);
  }
}

}  // namespace
}  // namespace dravelin
