// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/psdk_targets_command.h"

#include "lib/captured_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include "command_result/command_result.h"
#include "lib/byte_words.h"
#include "lib/commands/target_listing.h"
#include "lib/failures.h"
#include "lib/large_pages.h"
#include "lib/tavrin_psdk.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

constexpr std::string_view kAarch64Words[] = {"arm64", "aarch64", "arm64e", "arm64ec"};
constexpr std::string_view kArmv7Words[] = {"arm", "armv7hl", "armv7l", "armv7"};
constexpr std::string_view kX86_64Words[] = {"x64", "x86_64", "amd64"};

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t end = text.find(separator); end != text.npos; end = text.find(separator, start)) {
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

[[noreturn]] void failWithoutVersion(std::string_view name) {
  throw PlainFailure("Target " + std::string(name) + " has no version: expected a name like " +
                     "Demo-5.1.3.85-base-aarch64");
}

size_t combineHash(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Built at compile time, so they are ready for any code that runs before main.
constinit const Archs Archs::aarch64(0, "aarch64", kAarch64Words);
constinit const Archs Archs::armv7(1, "armv7", kArmv7Words);
constinit const Archs Archs::x86_64(2, "x86_64", kX86_64Words);
constinit const std::array<const Archs*, 3> Archs::values = {&Archs::aarch64, &Archs::armv7,
                                                             &Archs::x86_64};

const Archs& Archs::fromPlatform(std::string_view word) {
  if (const Archs* arch = find(word)) return *arch;
  throw PlainFailure("Unknown platform " + std::string(word));
}

namespace {

// A word of up to seven bytes as one number, its length in the highest
// byte: words compare as numbers, as a listing's last pieces are compared
// a million times. No platform word is longer.
constexpr uint64_t kNoKey = 0;
constexpr uint64_t wordKey(std::string_view word) {
  if (word.size() > 7) return kNoKey;
  uint64_t key = uint64_t{word.size()} << 56;
  for (size_t i = 0; i < word.size(); ++i) {
    key |= uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
  }
  return key;
}

struct WordKey {
  uint64_t key;
  const Archs* arch;
};

// Every platform word's key, in the order of the values and their words.
constexpr size_t kWordCount =
    std::size(kAarch64Words) + std::size(kArmv7Words) + std::size(kX86_64Words);
constexpr std::array<WordKey, kWordCount> kWordKeys = [] {
  std::array<WordKey, kWordCount> keys{};
  size_t at = 0;
  const auto add = [&](std::span<const std::string_view> words, const Archs* arch) {
    for (const std::string_view word : words) keys[at++] = {wordKey(word), arch};
  };
  add(kAarch64Words, &Archs::aarch64);
  add(kArmv7Words, &Archs::armv7);
  add(kX86_64Words, &Archs::x86_64);
  return keys;
}();
static_assert(std::ranges::none_of(kWordKeys, [](const WordKey& k) { return k.key == kNoKey; }),
              "every platform word is short enough for a key");

// A table in which each word's key has a slot of its own: one look finds a
// word or tells that there is none, with no loop whose end would be guessed
// wrong from line to line. The multiplier is the first, in a fixed
// sequence, that gives every key its own slot.
constexpr unsigned kSlotBits = 5;
constexpr uint64_t kSlotMultiplier = [] {
  for (uint64_t multiplier = 0x9E3779B97F4A7C15u;; multiplier += 0x6A09E667F3BCC90Au) {
    std::array<bool, size_t{1} << kSlotBits> taken{};
    bool apart = true;
    for (const WordKey& known : kWordKeys) {
      const uint64_t slot = (known.key * multiplier) >> (64 - kSlotBits);
      apart = apart && !taken[slot];
      taken[slot] = true;
    }
    if (apart) return multiplier;
  }
}();

constexpr size_t slotOf(uint64_t key) {
  return static_cast<size_t>((key * kSlotMultiplier) >> (64 - kSlotBits));
}

constexpr std::array<WordKey, size_t{1} << kSlotBits> kWordSlots = [] {
  std::array<WordKey, size_t{1} << kSlotBits> slots{};
  for (const WordKey& known : kWordKeys) slots[slotOf(known.key)] = known;
  return slots;
}();

const Archs* findKey(uint64_t key) {
  const WordKey& slot = kWordSlots[slotOf(key)];
  return slot.key == key ? slot.arch : nullptr;
}

}  // namespace

const Archs* Archs::find(std::string_view word) noexcept { return findKey(wordKey(word)); }

const Archs* Archs::ofTargetName(std::string_view name) noexcept {
  if (name.size() < 8) return find(name.substr(name.rfind('-') + 1));
  // The last eight bytes hold the last "-" and the word after it, unless
  // that word is longer than any platform word.
  const uint64_t tail = loadLittle(name.data() + name.size() - 8);
  const uint64_t dashes = bytesEqual(tail, '-');
  if (dashes == 0) return nullptr;
  const auto last = static_cast<unsigned>(63 - std::countl_zero(dashes)) / 8;
  if (last == 7) return nullptr;  // an empty word
  return findKey((tail >> (8 * (last + 1))) | uint64_t{7 - last} << 56);
}

// The second piece of the name holds the version; a name without one cannot
// be read. Found without splitting the whole name.
Version PsdkTarget::versionOf(std::string_view name) {
  const size_t first = name.find('-');
  if (first == name.npos) failWithoutVersion(name);
  const std::string_view rest = name.substr(first + 1);
  return Version::fromString(rest.substr(0, rest.find('-')));
}

PsdkTarget::PsdkTarget(std::string_view name, const Archs& arch)
    : targetName(name), architecture(&arch) {
  versionOf(name);
}

PsdkTarget::PsdkTarget(std::string_view name, const std::vector<std::string_view>& parts,
                       const Archs& arch)
    : targetName(name), architecture(&arch) {
  if (parts.size() < 2) failWithoutVersion(name);
  Version::fromString(parts[1]);
}

std::vector<std::string_view> PsdkTarget::parts() const { return splitAt(targetName, '-'); }

Version PsdkTarget::version() const { return versionOf(targetName); }

bool PsdkTarget::operator==(const PsdkTarget& other) const {
  return targetName == other.targetName && architecture == other.architecture;
}

size_t PsdkTarget::hashCode() const {
  const std::hash<std::string_view> hashText;
  size_t hash = hashText(targetName);
  for (const std::string_view piece : parts()) hash = combineHash(hash, hashText(piece));
  hash = combineHash(hash, static_cast<size_t>(architecture->index));
  return combineHash(hash, version().hashCode());
}

std::string PsdkTarget::toString() const {
  return std::string(targetName) + ", " + listText(parts()) + ", " + architecture->toString() +
         ", " + version().toString();
}

std::vector<PsdkTarget>* TargetMap::find(const Archs& arch) {
  for (Entry& entry : entries) {
    if (entry.first == &arch) return &entry.second;
  }
  return nullptr;
}

std::vector<PsdkTarget>& TargetMap::operator[](const Archs& arch) {
  if (std::vector<PsdkTarget>* targets = find(arch)) return *targets;
  return entries.emplace_back(&arch, std::vector<PsdkTarget>()).second;
}

std::vector<std::string_view> TargetMap::names() const {
  size_t count = 0;
  for (const auto& [arch, targets] : entries) count += targets.size();
  std::vector<std::string_view> names;
  names.reserve(count);
  adviseLargePages(names.data(), count * sizeof(std::string_view));
  for (const auto& [arch, targets] : entries) {
    for (const PsdkTarget& target : targets) names.push_back(target.name());
  }
  return names;
}

PsdkTargetsCommand::PsdkTargetsCommand() {
  argParser.addOption("psdkPath", "Path to the tavrin psdk directory", std::nullopt,
                      Mandatory::Yes);
  argParser.addOption("target-platform", std::nullopt,
                      std::vector<std::string>{"arm", "arm64", "x64"});
  argParser.addFlag("json", "Output targets in JSON format", std::nullopt, Negatable::Yes);
}

TargetMap PsdkTargetsCommand::parseTargets(std::string_view output) {
  TargetListing listing;
  listing.finish(output);
  TargetMap targets;
  const TargetListing::Names names = listing.names(output);
  for (auto name = names.begin(); name != names.end(); ++name) {
    targets[name.arch()].emplace_back(*name, name.arch());
  }
  return targets;
}

void PsdkTargetsCommand::runWithPSDK(const ArgumentResults& results, const TavrinPsdk& psdk,
                                     Output& out) const {
  // The listing is read while the SDK prints it; a failure in it is told
  // by finish, after whatever failure the run itself had.
  const std::optional<std::string> platform = results.option("target-platform");
  TargetListing listing(platform ? Archs::find(*platform) : nullptr);
  const RunResult run = psdk.runCommandPsdkThrow({"bash", "-c", "echo @@@@@ && sb2-config -l"});
  const CapturedText captured(run.standardOutput);
  listing.received(captured);
  const std::string_view listingOutput = captured;
  listing.finish(listingOutput);
  const TargetListing::Names names = listing.names(listingOutput);

  const bool json = results.flag("json");
  if (!platform) {
    if (json || names.size() == 0) {
      output(names, json, out);
    } else {
      // Straight from the captured bytes, where most names stand with
      // their line feed after them.
      listing.writeLines(listingOutput, [&out](std::string_view text) { out.write(text); });
    }
    return;
  }
  const std::optional<std::string_view> newest =
      listing.newest(Archs::fromPlatform(*platform), listingOutput);
  if (!newest) {
    throw PlainFailure("No psdk target found for platform " + *platform +
                       ". Avaliable PSDK targets:\n" + listText(names));
  }
  const std::array newestName{*newest};
  output(newestName, json, out);
}

template <typename Names>
void PsdkTargetsCommand::output(const Names& names, bool json, Output& out) {
  auto write = [&out](std::string_view text) { out.write(text); };
  if (json) {
    CommandResult(names).writeJson(write);
  } else {
    bool first = true;
    for (const std::string_view name : names) {
      if (!first) out.write("\n");
      first = false;
      out.write(name);
    }
  }
  out.write("\n");
}

}  // namespace dravelin
