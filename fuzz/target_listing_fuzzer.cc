// SPDX-License-Identifier: Apache-2.0
// Fuzzes the reading of the target listing with arbitrary listing output.
//
// The listing is read as the tool reads it, while it arrives: in one piece,
// byte by byte, and in pieces of varied sizes whose bytes move to a new
// place before each piece is read. Each way must give exactly what a
// reference gives, the reader as it was when it took the whole output at
// once: the same names in the same order, the same newest target of each
// architecture, the same JSON answer, or the very same failure text. The
// output the tool gets is strict UTF-8 (the runner rejects anything else
// first), so other bytes are only read, not compared.
//
// PsdkTargetsCommand::parseTargets must also give a map or a failure of a
// bad line. A map must hold every target line, each target a view into the
// listing that splits, names its architecture and carries its version as
// the line says, grouped by architecture in the order the listing gives.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_result/command_result.h"
#include "fuzz/fuzz_check.h"
#include "lib/captured_text.h"
#include "lib/commands/psdk_targets_command.h"
#include "lib/commands/target_listing.h"
#include "lib/failures.h"
#include "lib/utf8.h"
#include "lib/utils.h"
#include "lib/version.h"

namespace dravelin {
namespace {

using fuzz::require;

constexpr std::string_view kMarker = "@@@@@";

// The reference: the listing read whole, as the tool read it before it read
// while the SDK prints. Versions are read piece by piece, each piece on its
// own, as Version::fromString read them before it read plain digits in one
// pass.
struct Reference {
  struct Target {
    std::string_view name;
    Version version;
  };
  std::vector<std::pair<const Archs*, std::vector<Target>>> groups;
  std::optional<std::string> failure;
};

Version referenceVersion(std::string_view name) {
  const size_t first = name.find('-');
  if (first == name.npos) {
    throw PlainFailure("Target " + std::string(name) + " has no version: expected a name like " +
                       "Demo-5.1.3.85-base-aarch64");
  }
  const std::string_view rest = name.substr(first + 1);
  const std::string_view text = rest.substr(0, rest.find('-'));
  std::vector<int64_t> numbers;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    // A piece without "." reads as its own first number, or fails as it.
    numbers.push_back(
        Version::fromString(text.substr(start, dot == text.npos ? text.npos : dot - start))
            .major());
    if (dot == text.npos) break;
    start = dot + 1;
  }
  numbers.resize(std::max<size_t>(numbers.size(), 4));
  return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

Reference readReference(std::string_view output) {
  Reference reference;
  try {
    const size_t marker = output.find(kMarker);
    if (marker == output.npos) return reference;
    std::string_view listing = output.substr(marker + kMarker.size());
    listing = trimWhiteSpace(listing.substr(0, listing.find(kMarker)));
    if (listing.empty()) return reference;
    for (size_t start = 0; start <= listing.size();) {
      size_t end = listing.find('\n', start);
      if (end == listing.npos) end = listing.size();
      const std::string_view line = listing.substr(start, end - start);
      start = end + 1;
      if (line.empty() || line.ends_with(".default")) continue;
      const std::string_view name = trimWhiteSpace(line);
      const Archs& arch = Archs::fromPlatform(name.substr(name.rfind('-') + 1));
      auto group =
          std::ranges::find(reference.groups, &arch, [](const auto& g) { return g.first; });
      if (group == reference.groups.end()) {
        reference.groups.emplace_back(&arch, std::vector<Reference::Target>());
        group = reference.groups.end() - 1;
      }
      group->second.push_back({name, referenceVersion(name)});
    }
  } catch (const Failure& failure) {
    reference.groups.clear();
    reference.failure = failure.textForm();
  }
  return reference;
}

std::vector<std::string_view> referenceNames(const Reference& reference) {
  std::vector<std::string_view> names;
  for (const auto& [arch, targets] : reference.groups) {
    for (const Reference::Target& target : targets) names.push_back(target.name);
  }
  return names;
}

// The last target after a stable sort by version.
std::optional<std::string_view> referenceNewest(const Reference& reference, const Archs& arch) {
  for (const auto& [groupArch, targets] : reference.groups) {
    if (groupArch != &arch) continue;
    std::vector<Reference::Target> sorted = targets;
    std::ranges::stable_sort(
        sorted, [](const auto& a, const auto& b) { return a.version.compareTo(b.version) < 0; });
    return sorted.back().name;
  }
  return std::nullopt;
}

// How the listing arrives: the sizes of its pieces, and whether its bytes
// move to a new place before each piece is read, as a captured text moves
// when it grows.
struct Arrival {
  size_t (*pieceSize)(uint64_t& state);
  bool moves;
};

uint64_t nextRandom(uint64_t& state) {
  state = state * 6364136223846793005u + 1442695040888963407u;
  return state >> 33;
}

constexpr Arrival kArrivals[] = {
    {[](uint64_t&) -> size_t { return SIZE_MAX; }, false},
    {[](uint64_t&) -> size_t { return 1; }, false},
    {[](uint64_t& state) -> size_t { return 1 + nextRandom(state) % 9; }, true},
};

// The reader's outcome for `output` arriving as `arrival` says: the failure
// text, or the names, the plain lines, the JSON answer and the newest
// target of each architecture.
struct Outcome {
  std::optional<std::string> failure;
  std::vector<std::string> names;
  std::string lines;
  std::string json;
  std::vector<std::optional<std::string>> newest;

  bool operator==(const Outcome&) const = default;
};

Outcome readArriving(std::string_view output, const Arrival& arrival, uint64_t seed,
                     const Archs* newestOf) {
  TargetListing listing(newestOf);
  CapturedText captured;
  uint64_t state = seed;
  for (size_t at = 0; at < output.size();) {
    const size_t count = std::min(arrival.pieceSize(state), output.size() - at);
    std::memcpy(captured.spare(count).data(), output.data() + at, count);
    captured.commit(count);
    at += count;
    if (arrival.moves) {
      // A copy lives in a mapping of its own, made while the old one stands.
      CapturedText moved(captured);
      captured = std::move(moved);
    }
    listing.received(captured);
  }
  Outcome outcome;
  try {
    listing.finish(captured.view());
  } catch (const Failure& failure) {
    outcome.failure = failure.textForm();
    return outcome;
  }
  const std::string_view text = captured.view();
  const TargetListing::Names names = listing.names(text);
  for (const std::string_view name : names) outcome.names.emplace_back(name);
  listing.writeLines(text, [&outcome](std::string_view piece) { outcome.lines += piece; });
  outcome.json = CommandResult(names).toJsonString();
  if (newestOf != nullptr) {
    const std::optional<std::string_view> newest = listing.newest(*newestOf, text);
    outcome.newest.push_back(newest ? std::optional<std::string>(*newest) : std::nullopt);
  }
  return outcome;
}

Outcome outcomeOf(const Reference& reference, const Archs* newestOf) {
  Outcome outcome;
  if (reference.failure) {
    outcome.failure = reference.failure;
    return outcome;
  }
  const std::vector<std::string_view> names = referenceNames(reference);
  for (const std::string_view name : names) {
    outcome.names.emplace_back(name);
    outcome.lines += name;
    outcome.lines += '\n';
  }
  outcome.json = CommandResult(names).toJsonString();
  if (newestOf != nullptr) {
    const std::optional<std::string_view> newest = referenceNewest(reference, *newestOf);
    outcome.newest.push_back(newest ? std::optional<std::string>(*newest) : std::nullopt);
  }
  return outcome;
}

void compareWithReference(std::string_view output) {
  bool strict = true;
  try {
    checkUtf8(output);
  } catch (const FormatFailure&) {
    strict = false;
  }
  const Reference reference = strict ? readReference(output) : Reference();
  uint64_t seed = output.size();
  for (const char c : output) seed = seed * 31 + static_cast<unsigned char>(c);
  // As for all names, where versions are only checked, and as for each
  // platform, where that architecture's versions are read and compared.
  const std::array<const Archs*, 4> newestOf = {nullptr, &Archs::aarch64, &Archs::armv7,
                                                &Archs::x86_64};
  for (const Archs* arch : newestOf) {
    const Outcome expected = strict ? outcomeOf(reference, arch) : Outcome();
    for (const Arrival& arrival : kArrivals) {
      const Outcome outcome = readArriving(output, arrival, seed, arch);
      if (strict) require(outcome == expected, "the reader gives what the reference gives");
    }
  }
}

// How many lines of the listing name a target: those between the first
// marker and the next that are neither empty nor end in ".default".
size_t targetLineCount(std::string_view output) {
  const size_t marker = output.find(kMarker);
  if (marker == output.npos) return 0;
  std::string_view listing = output.substr(marker + kMarker.size());
  listing = trimWhiteSpace(listing.substr(0, listing.find(kMarker)));
  size_t count = 0;
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    if (!line.empty() && !line.ends_with(".default")) ++count;
    if (end == listing.npos) break;
    listing.remove_prefix(end + 1);
  }
  return count;
}

void checkTarget(const PsdkTarget& target, const Archs& arch, std::string_view output) {
  const std::string_view name = target.name();
  const std::less_equal<const char*> notAfter;
  require(notAfter(output.data(), name.data()) &&
              notAfter(name.data() + name.size(), output.data() + output.size()),
          "a target's name is a view into the listing");
  require(!name.empty() && trimWhiteSpace(name) == name, "a target's name is a trimmed line");
  require(name.find('\n') == name.npos && name.find(kMarker) == name.npos,
          "a target's name is one line of the listing");
  require(joinTexts(target.parts(), "-") == name, "the parts are the name split at \"-\"");
  require(target.parts().size() >= 2, "a target has a version piece");
  require(&target.arch() == &arch, "a target sits under its own architecture");
  require(&Archs::fromPlatform(target.parts().back()) == &arch,
          "the last piece names the architecture");
  require(target.version() == Version::fromString(target.parts()[1]),
          "the version is read from the second piece");
  const PsdkTarget copy = target;
  require(copy == target && copy.hashCode() == target.hashCode(),
          "a copy is equal and hashes alike");
  require(target.toString().starts_with(std::string(name) + ", ["),
          "the text form starts with the name");
}

}  // namespace
}  // namespace dravelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dravelin;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  compareWithReference(output);
  std::optional<TargetMap> targets;
  try {
    targets = PsdkTargetsCommand::parseTargets(output);
  } catch (const PlainFailure& failure) {
    fuzz::require(
        failure.message.starts_with("Unknown platform ") || failure.message.starts_with("Target "),
        "a bad line fails on its platform word or its missing version");
    static_cast<void>(failure.textForm());
    return 0;
  } catch (const FormatFailure& failure) {
    fuzz::require(failure.sourceKind == FormatFailure::Source::Text,
                  "a bad version piece is given as text");
    static_cast<void>(failure.textForm());
    return 0;
  }

  // Outside the try, so that a failure of the checks themselves is no
  // outcome of the listing. Names are views into the listing, so where they
  // start gives the listing's order.
  auto offsetOf = [&](const PsdkTarget& target) { return target.name().data() - output.data(); };
  size_t count = 0;
  ptrdiff_t previousFirst = -1;
  for (const auto& [arch, archTargets] : *targets) {
    fuzz::require(!archTargets.empty(), "no architecture has an empty list");
    fuzz::require(offsetOf(archTargets.front()) > previousFirst,
                  "architectures stand in the order the listing first names them");
    previousFirst = offsetOf(archTargets.front());
    ptrdiff_t previous = -1;
    for (const PsdkTarget& target : archTargets) {
      checkTarget(target, *arch, output);
      fuzz::require(offsetOf(target) > previous, "targets stand in listing order");
      previous = offsetOf(target);
      ++count;
    }
  }
  fuzz::require(count == targetLineCount(output), "every target line gives one target");
  return 0;
}
