// SPDX-License-Identifier: Apache-2.0
#pragma once

// Four-part version number of an SDK build target, such as 5.0.1.20.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace dravelin {

// An immutable value: the numbers are fixed at construction and only read
// afterwards. Assignment replaces the whole value, so versions (and targets
// holding them) can still be sorted in place.
class Version {
 public:
  constexpr Version(int64_t major, int64_t minor, int64_t patch, int64_t build)
      : major_(major), minor_(minor), patch_(patch), build_(build) {}

  // Reads dot-separated integers. Every piece must be an integer, those
  // after the fourth included; missing pieces are 0. Throws FormatFailure
  // carrying the first bad piece.
  static Version fromString(std::string_view text);

  constexpr int64_t major() const { return major_; }
  constexpr int64_t minor() const { return minor_; }
  constexpr int64_t patch() const { return patch_; }
  constexpr int64_t build() const { return build_; }

  // "5.0.1.20"; a build number of 0 is left out: "5.0.1".
  std::string toString() const;

  // -1, 0 or 1, comparing major, minor, patch, then build. Inline: a sort
  // calls it many times.
  int compareTo(const Version& other) const {
    const std::strong_ordering order = *this <=> other;
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }

  bool operator==(const Version& other) const = default;
  // The same order as compareTo, for the standard algorithms.
  std::strong_ordering operator<=>(const Version& other) const = default;

  size_t hashCode() const noexcept;

 private:
  int64_t major_;
  int64_t minor_;
  int64_t patch_;
  int64_t build_;
};

}  // namespace dravelin

template <>
struct std::hash<dravelin::Version> {
  size_t operator()(const dravelin::Version& version) const noexcept { return version.hashCode(); }
};
