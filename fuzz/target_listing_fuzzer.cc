// SPDX-License-Identifier: Apache-2.0
// Fuzzes PsdkTargetsCommand::parseTargets with arbitrary listing output.
//
// The outcome is a target map or one of the failures a bad target line
// raises. A map must hold every target line, each target a view into the
// listing that splits, names its architecture and carries its version as
// the line says, grouped by architecture in the order the listing gives.
// The newest target of each architecture has a highest version, and is the
// last listed of those that share it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "lib/commands/psdk_targets_command.h"
#include "lib/failures.h"
#include "lib/utf8.h"
#include "lib/utils.h"
#include "lib/version.h"

namespace dravelin {
namespace {

using fuzz::require;

constexpr std::string_view kMarker = "@@@@@";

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

void checkNewest(std::vector<PsdkTarget> targets) {
  const std::vector<PsdkTarget> listed = targets;
  const std::string_view newest = PsdkTargetsCommand::newest(targets).name();
  const PsdkTarget* expected = &listed.front();
  for (const PsdkTarget& target : listed) {
    if (target.version().compareTo(expected->version()) >= 0) expected = &target;
  }
  require(newest.data() == expected->name().data(),
          "the newest target is the last listed of the highest version");
}

}  // namespace
}  // namespace dravelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dravelin;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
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
    checkNewest(archTargets);
  }
  fuzz::require(count == targetLineCount(output), "every target line gives one target");
  return 0;
}
