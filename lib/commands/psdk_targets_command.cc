// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/psdk_targets_command.h"

#include <algorithm>
#include <functional>

#include "command_result/command_result.h"
#include "lib/failures.h"
#include "lib/messages.h"
#include "lib/tavrin_psdk.h"
#include "lib/utf8.h"
#include "lib/utils.h"

namespace dravelin {

namespace {

// Prints the targets of an SDK, or only the newest one for a given platform. runWithPSDK runs a
// shell command in the SDK, parseTargets cuts the target names out of its output and groups them
// by architecture in a TargetMap, and `newest` chooses by version when `target-platform` is set.
// `output` then writes plain lines or JSON. Names travel as string views, so the run's result and
// the map must both stay alive until the writing is done.
constexpr std::string_view kMarker = "@@@@@";
constexpr std::string_view kDefaultSuffix = ".default";

constexpr std::string_view kAarch64Words[] = {"arm64", "aarch64", "arm64e", "arm64ec"};
constexpr std::string_view kArmv7Words[] = {"arm", "armv7hl", "armv7l", "armv7"};
constexpr std::string_view kX86_64Words[] = {"x64", "x86_64", "amd64"};

// Keeps empty pieces: `a--b` gives `a`, an empty piece and `b`, and an empty text gives one empty
// piece. The pieces are views into `text`, which must outlive them.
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

// The version in the second piece of `name`, found without splitting the
// whole name.
Version versionOf(std::string_view name) {
  // For `Name-5.0.1-armv7hl` the rest is `5.0.1-armv7hl` and the version `5.0.1`. Without a second
  // hyphen the whole rest is taken as the version.
  const size_t first = name.find('-');
  if (first == name.npos) {
    throw PlainFailure(concat({messages::kTargetLead, name, messages::kNoVersion}));
  }
  const std::string_view rest = name.substr(first + 1);
  return Version::fromString(rest.substr(0, rest.find('-')));
}

// The result depends on the order of the calls, and overflow simply wraps, as the type is
// unsigned.
size_t combineHash(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Built at compile time, so they are ready for any code that runs before main.
constinit const Archs Archs::aarch64(0, "aarch64", kAarch64Words);
constinit const Archs Archs::armv7(1, "armv7", kArmv7Words);
constinit const Archs Archs::x86_64(2, "x86_64", kX86_64Words);
// Holds addresses, not copies, because the code below compares architectures by pointer. Each
// object's index is its position here.
constinit const std::array<const Archs*, 3> Archs::values = {&Archs::aarch64, &Archs::armv7,
                                                             &Archs::x86_64};

// Takes words from the option as well as from target names, so `arm` and `armv7hl` lead to the
// same object. The match is exact: `ARM64` raises the failure.
const Archs& Archs::fromPlatform(std::string_view word) {
  for (const Archs* arch : values) {
    if (std::ranges::find(arch->platforms, word) != arch->platforms.end()) return *arch;
  }
  throw PlainFailure(concat({messages::kUnknownPlatform, word}));
}

// Parses the version at once, so a name without a hyphen fails here and not later, when versions
// are compared.
PsdkTarget::PsdkTarget(std::string_view name, const Archs& arch)
    : targetName(name), architecture(&arch), targetVersion(versionOf(name)) {}

std::vector<std::string_view> PsdkTarget::parts() const { return splitAt(targetName, '-'); }

// The version needs no comparison, since it is derived from the name.
bool PsdkTarget::operator==(const PsdkTarget& other) const {
  return targetName == other.targetName && architecture == other.architecture;
}

// All that is mixed in follows from the name and the architecture, the two things operator==
// compares, so equal targets have equal hashes.
size_t PsdkTarget::hashCode() const {
  const std::hash<std::string_view> hashText;
  size_t hash = hashText(targetName);
  for (const std::string_view piece : parts()) hash = combineHash(hash, hashText(piece));
  hash = combineHash(hash, static_cast<size_t>(architecture->index));
  return combineHash(hash, targetVersion.hashCode());
}

std::string PsdkTarget::toString() const {
  return concat({targetName, ", ", listText(parts()), ", ", architecture->toString(), ", ",
                 targetVersion.toString()});
}

std::vector<PsdkTarget>* TargetMap::find(const Archs& arch) {
  for (Entry& entry : entries) {
    if (entry.first == &arch) return &entry.second;
  }
  return nullptr;
}

// A new architecture goes to the end, so the entries keep the order in which the listing first
// named them.
std::vector<PsdkTarget>& TargetMap::operator[](const Archs& arch) {
  if (std::vector<PsdkTarget>* targets = find(arch)) return *targets;
  return entries.emplace_back(&arch, std::vector<PsdkTarget>()).second;
}

// Goes architecture by architecture, not in listing order: `A-1-aarch64`, `B-2-armv7hl`,
// `C-3-aarch64` come out as A, C, B.
std::vector<std::string_view> TargetMap::names() const {
  size_t count = 0;
  for (const auto& [arch, targets] : entries) count += targets.size();
  std::vector<std::string_view> names;
  names.reserve(count);
  for (const auto& [arch, targets] : entries) {
    for (const PsdkTarget& target : targets) names.push_back(target.name());
  }
  return names;
}

PsdkTargetsCommand::PsdkTargetsCommand() {
  argParser.addOption("psdkPath", "Path to the tavrin psdk directory", std::nullopt,
                      Mandatory::Yes);
  // Each choice must also be in one of the word lists above, because runWithPSDK passes it to
  // Archs::fromPlatform.
  argParser.addOption("target-platform", std::nullopt,
                      std::vector<std::string>{"arm", "arm64", "x64"});
  argParser.addFlag("json", "Output targets in JSON format", std::nullopt, Negatable::Yes);
}

TargetMap PsdkTargetsCommand::parseTargets(std::string_view output) {
  TargetMap targets;
  const size_t marker = output.find(kMarker);
  // Without a marker the result is an empty map, not a failure.
  if (marker == output.npos) return targets;
  std::string_view listing = output.substr(marker + kMarker.size());
  // A second marker would end the listing. When there is none, `find` gives npos and everything
  // after the first marker is taken.
  listing = trimWhiteSpace(listing.substr(0, listing.find(kMarker)));
  if (listing.empty()) return targets;

  while (true) {
    const size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    // The ".default" test sees the line before it is trimmed.
    if (!line.empty() && !line.ends_with(kDefaultSuffix)) {
      const std::string_view name = trimWhiteSpace(line);
      // The architecture first: a line wrong in both ways fails on its word.
      const Archs& arch = Archs::fromPlatform(name.substr(name.rfind('-') + 1));
      // `Name-5.0.1-armv7hl` goes under armv7. A name without a hyphen is its own word, because
      // npos + 1 wraps to 0; `arm` thus passes the lookup and then fails in the constructor for
      // want of a version.
      targets[arch].emplace_back(name, arch);
    }
    // Must come before the next step: with npos, `end + 1` would be 0, nothing would be removed
    // and the loop would never end.
    if (end == listing.npos) break;
    listing.remove_prefix(end + 1);
  }
  return targets;
}

// The list must not be empty. parseTargets sees to that, as it makes an entry only to put a target
// in it, and a failure there gives up the whole map. The returned reference points into `targets`.
const PsdkTarget& PsdkTargetsCommand::newest(const std::vector<PsdkTarget>& targets) {
  const PsdkTarget* newest = &targets.front();
  for (const PsdkTarget& target : targets) {
    // Not older: of equal versions the later one wins.
    if (target.version() >= newest->version()) newest = &target;
  }
  return *newest;
}

void PsdkTargetsCommand::runWithPSDK(const ArgumentResults& results, const TavrinPsdk& psdk,
                                     Output& out, Cancellation& /*cancellation*/) const {
  const RunResult run = psdk.runCommandPsdkThrow({"bash", "-c", "echo @@@@@ && sb2-config -l"});
  const std::string_view listing = run.standardOutput;
  // The whole listing is parsed before the platform is looked at, so a malformed line fails the
  // command even when it belongs to another architecture.
  TargetMap targets = parseTargets(listing);

  const bool json = results.flag("json");
  const std::optional<std::string> platform = results.option("target-platform");
  if (!platform) {
    output(targets.names(), json, out);
    return;
  }
  std::vector<PsdkTarget>* archTargets = targets.find(Archs::fromPlatform(*platform));
  if (archTargets == nullptr) {
    throw PlainFailure(concat({messages::kNoTargetFound, *platform, messages::kAvailableTargets,
                               listText(targets.names())}));
  }
  // An array of one lets the single name go through the same `output` template as the full list.
  const std::array newestName{newest(*archTargets).name()};
  output(newestName, json, out);
}

template <typename Names>
void PsdkTargetsCommand::output(const Names& names, bool json, Output& out) {
  if (json) {
    out.write(CommandResult(names).toJsonString());
  } else {
    // The line feed goes between names, and the one after the branches ends the last: `a` and `b`
    // give `a\nb\n`, and an empty list gives a single line feed.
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
