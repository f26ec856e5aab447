// SPDX-License-Identifier: Apache-2.0
#pragma once

// The target catalogue: the CPU architectures, the targets an SDK lists,
// and the command that prints them.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/commands/command.h"
#include "lib/version.h"

namespace dravelin {

// The three CPU architectures the SDK builds for, each with the platform
// words that name it. The values exist once each and compare by identity.
class Archs {
 public:
  static const Archs aarch64;
  static const Archs armv7;
  static const Archs x86_64;
  static const std::array<const Archs*, 3> values;

  // The architecture that `word` names exactly; a PlainFailure otherwise.
  static const Archs& fromPlatform(std::string_view word);

  Archs(const Archs&) = delete;
  Archs& operator=(const Archs&) = delete;
  bool operator==(const Archs& other) const { return this == &other; }
  std::string toString() const { return "Archs." + std::string(name); }

  const int index;
  const std::string_view name;
  const std::span<const std::string_view> platforms;

 private:
  constexpr Archs(int index, std::string_view name,
                  std::span<const std::string_view> platforms) noexcept
      : index(index), name(name), platforms(platforms) {}
};

// One build target. Its name is a view into the listing it was read from,
// which must outlive it.
class PsdkTarget {
 public:
  // Reads the version from the second piece of `name` (split at every "-"),
  // failing as Version::fromString fails, or with a PlainFailure when the
  // name has no second piece.
  PsdkTarget(std::string_view name, const Archs& arch);

  std::string_view name() const { return targetName; }
  // The name split at every "-", empty pieces included.
  std::vector<std::string_view> parts() const;
  const Archs& arch() const { return *architecture; }
  const Version& version() const { return targetVersion; }

  // Equal names have equal pieces and versions, so the name and the
  // architecture decide.
  bool operator==(const PsdkTarget& other) const;
  size_t hashCode() const;
  std::string toString() const;

 private:
  std::string_view targetName;
  const Archs* architecture;
  Version targetVersion;
};

// Targets grouped by architecture; the architectures stand in the order the
// listing first names them, the targets of each in listing order.
class TargetMap {
 public:
  using Entry = std::pair<const Archs*, std::vector<PsdkTarget>>;

  // The targets of `arch`, or null when the listing named none.
  std::vector<PsdkTarget>* find(const Archs& arch);
  // The targets of `arch`, added empty when it is not there yet.
  std::vector<PsdkTarget>& operator[](const Archs& arch);

  std::vector<Entry>::const_iterator begin() const { return entries.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries.end(); }
  bool empty() const { return entries.empty(); }

  // The names of all targets, architecture by architecture.
  std::vector<std::string_view> names() const;

 private:
  std::vector<Entry> entries;
};

class PsdkTargetsCommand : public Command {
 public:
  PsdkTargetsCommand();

  std::string name() const override { return "psdk-targets"; }
  std::string description() const override { return "Output available targets"; }
  void runWithPSDK(const ArgumentResults& results, const TavrinPsdk& psdk, Output& output,
                   Cancellation& cancellation) const override;

  // Reads the targets from the listing command's output: the lines after
  // the first "@@@@@", up to the next one. The targets' names are views
  // into `output`.
  static TargetMap parseTargets(std::string_view output);
  // The targets would outlive a temporary listing.
  static TargetMap parseTargets(std::string&& output) = delete;

  // The target of `targets` (not empty) that a stable sort by version
  // would put last: a highest version, and of several equal ones the one
  // listed last.
  static const PsdkTarget& newest(const std::vector<PsdkTarget>& targets);

 private:
  // Prints the names one per line, or as the JSON document.
  template <typename Names>
  static void output(const Names& names, bool json, Output& out);
};

}  // namespace dravelin
