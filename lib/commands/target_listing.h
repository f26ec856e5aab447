// SPDX-License-Identifier: Apache-2.0
#pragma once

// The SDK's target listing, read while the SDK still prints it.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "lib/commands/psdk_targets_command.h"
#include "lib/captured_text.h"
#include "lib/process_runner.h"
#include "lib/word_list.h"

namespace dravelin {

// Reads the listing command's standard output as it arrives: the lines
// after the first "@@@@@", up to the next one, each line once, in the same
// pass that finds its end. It reads exactly as PsdkTargetsCommand::
// parseTargets is documented to, with the same failures, but it never waits
// for the whole output and builds no target: each target is one word that
// holds where its name starts in the output, how long it is and its
// architecture, and the newest target of each architecture is kept as the
// lines go by.
//
// A failure ends the reading at its line and is kept; finish throws it, so
// that the run's own failures, reported first, still win over it. What the
// failure says depends on the whole line only, never on where a read ended.
class TargetListing {
 public:
  class Names;

  // Keeps the newest target of every architecture.
  TargetListing() = default;
  // Keeps the newest target of `arch` only, or, for null, of none but the
  // first target of each architecture: comparing versions costs time.
  explicit TargetListing(const Archs* newestOnlyOf);

  // `text` is everything read so far; complete lines are read.
  void received(const CapturedText& text) noexcept;
  // Reads the rest of `output`, the whole standard output, and its end:
  // the last line is read only now, when it is known to be the last. Throws
  // the first failure met in the listing.
  void finish(std::string_view output);

  // What follows holds after finish, for the same output. The names of all
  // targets, architecture by architecture in the order the listing first
  // names them, each in listing order: views into `output`.
  Names names(std::string_view output) const;
  // Every name of `names`, each followed by a line feed, handed to `write`
  // in pieces of up to 64 KiB (a longer name on its own).
  template <typename Write>
  void writeLines(std::string_view output, Write&& write) const;
  // The target that a stable sort by version would put last: a highest
  // version, and of several equal ones the one listed last. Nothing when
  // the listing has no target of `arch`. Only for an architecture whose
  // newest target is kept.
  std::optional<std::string_view> newest(const Archs& arch, std::string_view output) const;
  // The architectures in the order the listing first names them.
  std::span<const Archs* const> archs() const { return {archOrder.data(), archCount}; }
  // The number of targets.
  size_t size() const { return records.size(0) + records.size(1) + records.size(2); }

 private:
  enum class Stage { BeforeMarker, Listing, Ended };
  using Numbers = std::array<int64_t, 4>;

  struct ArchTargets {
    bool listed = false;
    size_t newest = 0;  // index of its record
    Numbers newestVersion{};
  };

  void read(std::string_view text);
  void readEnd(std::string_view text);
  void readBlockLines(std::string_view text, uint64_t ends);
  bool addPlainLine(std::string_view text, size_t start, size_t end);
  static bool readNewer(ArchTargets& targets, const char* piece, const char* end, size_t index);
  void readLine(std::string_view text, size_t start, size_t end);
  void readLastLine(std::string_view text, size_t start, size_t end);
  void readInnerLine(std::string_view text, size_t start, size_t end);
  void addTarget(std::string_view text, std::string_view name);
  // A target's record: its architecture's index in the lowest 2 bits, the
  // length of its name in the next 22, where the name starts in the output
  // in the highest 40. A name of 4 MiB or more has the largest length, and
  // its end is found again when it is asked for.
  static constexpr unsigned kArchBits = 2;
  static constexpr unsigned kLengthBits = 22;
  static constexpr uint64_t kLongName = (uint64_t{1} << kLengthBits) - 1;
  static constexpr uint64_t kOffsetLimit = uint64_t{1} << (64 - kArchBits - kLengthBits);

  std::string_view nameAt(std::string_view output, uint64_t record) const {
    const auto start = static_cast<size_t>(record >> (kArchBits + kLengthBits));
    const auto length = static_cast<size_t>((record >> kArchBits) & kLongName);
    if (length < kLongName) return {output.data() + start, length};
    return longNameAt(output, start);
  }
  std::string_view longNameAt(std::string_view output, size_t start) const;

  Stage stage = Stage::BeforeMarker;
  size_t markerSearch = 0;   // where the next marker may start
  size_t lineStart = 0;      // the line not read yet
  size_t lineSearch = 0;     // where that line's end may be
  size_t listingEnd = 0;     // once Ended
  bool afterTarget = false;  // a line with more than white space was met
  // The first line since then that fails if a line with more than white
  // space follows: a line of white space only, or one that ends in
  // ".default" and then white space, which the trimming of the whole
  // listing makes a skipped ".default" line when it is the last.
  std::optional<std::pair<size_t, size_t>> waiting;
  std::exception_ptr failure;
  std::bitset<3> newestOf = std::bitset<3>().set();

  // The records of each architecture's targets, by its index, in listing
  // order: written out architecture by architecture, a list of its own
  // spares a pass over the others' records.
  WordLists records{3};
  std::array<const Archs*, 3> archOrder{};
  // The last eight bytes of lines read before, and the index of the
  // architecture that their platform word names. A place that holds no
  // tail holds zero, which no line with a platform word ends in.
  static constexpr unsigned kTailPlaceBits = 4;
  std::array<uint64_t, size_t{1} << kTailPlaceBits> tails{};
  std::array<uint8_t, size_t{1} << kTailPlaceBits> tailArchs{};
  size_t archCount = 0;
  std::array<ArchTargets, 3> byArch{};
};

class TargetListing::Names {
 public:
  class Iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    std::string_view operator*() const {
      return listing->nameAt(output, listing->records.at(list, index));
    }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const {
      return slot == other.slot && index == other.index;
    }
    // The architecture of the target at hand.
    const Archs& arch() const { return *listing->archOrder[slot]; }

   private:
    friend class Names;
    Iterator(const TargetListing* listing, std::string_view output, size_t slot);
    // Moves on to the first record of the next architecture once the
    // current one has none left.
    void settle();

    const TargetListing* listing = nullptr;
    size_t list = 0;  // the architecture's index
    std::string_view output;
    size_t slot = 0;
    size_t index = 0;
  };

  Iterator begin() const { return {listing, output, 0}; }
  Iterator end() const { return {listing, output, listing->archCount}; }
  size_t size() const { return listing->size(); }

 private:
  friend class TargetListing;
  Names(const TargetListing* listing, std::string_view output) : listing(listing), output(output) {}

  const TargetListing* listing;
  std::string_view output;
};

template <typename Write>
void TargetListing::writeLines(std::string_view output, Write&& write) const {
  // Gathered here and handed over 64 KiB at a time: a million names handed
  // over one by one would cost more than finding them did.
  constexpr size_t kBufferSize = size_t{64} * 1024;
  constexpr size_t kShortName = 32;
  // Only the bytes before `used` are ever read, so nothing is spent on
  // clearing it.
  std::array<char, kBufferSize> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  size_t used = 0;
  for (const Archs* arch : archs()) {
    records.forEachBlock(static_cast<size_t>(arch->index), [&](std::span<const uint64_t> block) {
      for (const uint64_t record : block) {
        const std::string_view name = nameAt(output, record);
        if (kBufferSize - used < name.size() + 1) {
          write(std::string_view(buffer.data(), used));
          used = 0;
          if (kBufferSize < name.size() + 1) {
            write(name);
            write(std::string_view("\n"));
            continue;
          }
        }
        char* at = buffer.data() + used;
        // Nearly every name is short: copying a fixed 32 bytes costs less
        // than finding out how many, and what lies past the name is
        // overwritten next. The room is checked here, so the copy is the
        // compiler's own, made in place: a fortified memcpy, or std::copy_n
        // (a memmove), would be a call on every name.
        const size_t after = static_cast<size_t>(output.data() + output.size() - name.data());
        if (name.size() <= kShortName && kBufferSize - used > kShortName && after >= kShortName) {
          __builtin_memcpy(at, name.data(), kShortName);
        } else {
          std::memcpy(at, name.data(), name.size());
        }
        at[name.size()] = '\n';
        used += name.size() + 1;
      }
    });
  }
  if (used > 0) write(std::string_view(buffer.data(), used));
}

}  // namespace dravelin
