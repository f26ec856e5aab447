// SPDX-License-Identifier: Apache-2.0
#include "lib/commands/target_listing.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "lib/byte_words.h"
#include "lib/utils.h"
#include "lib/version.h"

namespace dravelin {

namespace {

constexpr std::string_view kMarker = "@@@@@";
constexpr std::string_view kDefaultSuffix = ".default";
// Lines are found a block of this many bytes at a time.
constexpr size_t kBlock = 64;

// True for an ASCII byte that is no white space: a line that starts and
// ends with one is trimmed already, which is nearly every line.
bool plainByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x80;
}

std::string_view trimmed(std::string_view line) {
  if (!line.empty() && plainByte(line.front()) && plainByte(line.back())) return line;
  return trimWhiteSpace(line);
}

// True when the sixteen bytes at `at` hold a "-" and, before the first one,
// up to four pieces of plain digits between single dots: a version that
// Version::fromString reads the short way. It tells nothing of the numbers,
// and false says only that a closer look is needed. No branch depends on
// the bytes, as where the dots fall differs from line to line.
[[gnu::always_inline]] inline bool plainVersionAhead(const char* at) {
  const uint32_t digits = digitMask16(at);
  const uint32_t dashes = byteMask16(at, '-');
  // The bit of the first "-", and those of the bytes before it.
  const uint32_t dash = dashes & (0u - dashes);
  const uint32_t piece = dash - 1;
  const uint32_t dots = byteMask16(at, '.') & piece;
  // Up to three dots: none left once the lowest three are cleared.
  uint32_t beyondThree = dots & (dots - 1);
  beyondThree &= beyondThree - 1;
  beyondThree &= beyondThree - 1;
  const bool onlyDigitsAndDots = ((digits | dots) & piece) == piece;
  const bool startsWithDigit = (digits & 1u) != 0;
  const bool lastIsDot = (dots & (dash >> 1)) != 0;
  const bool adjacentDots = (dots & (dots >> 1)) != 0;
  return dashes != 0 && onlyDigitsAndDots && startsWithDigit && !lastIsDot && !adjacentDots &&
         beyondThree == 0;
}

// The first "-" of `name`, or its end.
[[gnu::always_inline]] inline const char* firstDash(std::string_view name) {
  if (name.size() >= 16) {
    const uint32_t dashes = byteMask16(name.data(), '-');
    if (dashes != 0) return name.data() + std::countr_zero(dashes);
  }
  const size_t dash = name.find('-');
  return dash == name.npos ? name.data() + name.size() : name.data() + dash;
}

// Where a marker starts in `text` at `from` or later, or npos.
size_t findMarker(std::string_view text, size_t from) { return text.find(kMarker, from); }

// Where a marker that is not complete yet could start: a marker found
// later starts no earlier than this.
size_t markerSearchAfter(std::string_view text, size_t from) {
  return std::max(from, text.size() - std::min(text.size(), kMarker.size() - 1));
}

}  // namespace

TargetListing::TargetListing(const Archs* newestOnlyOf) {
  newestOf.reset();
  if (newestOnlyOf != nullptr) newestOf.set(static_cast<size_t>(newestOnlyOf->index));
}

void TargetListing::received(const CapturedText& text) noexcept {
  if (failure) return;
  try {
    read(text.view());
  } catch (...) {
    failure = std::current_exception();
  }
}

void TargetListing::finish(std::string_view output) {
  if (!failure) {
    try {
      read(output);
      readEnd(output);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TargetListing::read(std::string_view text) {
  if (stage == Stage::BeforeMarker) {
    const size_t marker = findMarker(text, markerSearch);
    if (marker == text.npos) {
      markerSearch = markerSearchAfter(text, markerSearch);
      return;
    }
    stage = Stage::Listing;
    markerSearch = lineStart = lineSearch = marker + kMarker.size();
  }
  if (stage != Stage::Listing) return;

  const char* data = text.data();
  // A block without an "@" holds no part of a marker, nor ends one that
  // began before it: its lines are read at once, with no search for the
  // marker across them first, and a marker can only start after it.
  const size_t unread = lineSearch;
  while (lineSearch + kBlock <= text.size()) {
    const BlockMasks masks = byteMasks64(data + lineSearch, '\n', '@');
    if (masks.second != 0) break;
    readBlockLines(text, masks.first);
  }
  if (lineSearch != unread) markerSearch = std::max(markerSearch, lineSearch);

  // The end of the listing first, so that no line past it is read.
  const size_t marker = findMarker(text, markerSearch);
  const size_t end = marker == text.npos ? text.size() : marker;
  if (marker == text.npos) markerSearch = markerSearchAfter(text, markerSearch);
  while (lineSearch + kBlock <= end) readBlockLines(text, byteMask64(data + lineSearch, '\n'));
  while (lineSearch < end) {
    const void* found = std::memchr(data + lineSearch, '\n', end - lineSearch);
    if (found == nullptr) break;
    const auto lineEnd = static_cast<size_t>(static_cast<const char*>(found) - data);
    readLine(text, lineStart, lineEnd);
    lineStart = lineSearch = lineEnd + 1;
  }
  lineSearch = end;
  if (marker != text.npos) {
    stage = Stage::Ended;
    listingEnd = marker;
    readLastLine(text, lineStart, marker);
  }
}

void TargetListing::readEnd(std::string_view text) {
  if (stage != Stage::Listing) return;
  stage = Stage::Ended;
  listingEnd = text.size();
  readLastLine(text, lineStart, text.size());
}

// Nearly every line of a listing: no white space at either end, a version
// of plain digits and dots, a known platform word after the last "-", and
// a target of an architecture met before. Such a line is read here with
// fewer steps than readLine and addTarget take, and to the same effect;
// false leaves any other line to them.
// Inlined into the loop over a block's lines, which calls nothing else on
// a plain line.
[[gnu::always_inline]] inline bool TargetListing::addPlainLine(std::string_view text, size_t start,
                                                               size_t end) {
  const size_t length = end - start;
  if (length < 16 || length >= kLongName || waiting) return false;
  const char* const line = text.data() + start;
  if (!plainByte(line[0]) || !plainByte(line[length - 1])) return false;
  // The platform word is in the last eight bytes: a tail met before names
  // the same architecture again. A listing has few tails; each is kept in
  // a place of the table that it picks, and one that finds its place taken
  // by another takes it over. A line ending in ".default", which is
  // skipped, has no "-" in its tail, so it names no platform and never
  // takes this way.
  const uint64_t tail = loadLittle(line + length - 8);
  const size_t place = (tail * 0x9E3779B97F4A7C15u) >> (64 - kTailPlaceBits);
  if (tails[place] != tail) {
    const Archs* found = Archs::ofTargetName({line, length});
    if (found == nullptr) return false;
    tails[place] = tail;
    tailArchs[place] = static_cast<uint8_t>(found->index);
  }
  const size_t slot = tailArchs[place];
  ArchTargets& targets = byArch[slot];
  if (!targets.listed) return false;
  const char* piece = firstDash({line, length});
  if (piece == line + length) return false;
  ++piece;
  const auto offset = static_cast<uint64_t>(start);
  if (offset >= kOffsetLimit) return false;
  if (newestOf.test(slot)) {
    if (!readNewer(targets, piece, line + length, records.size(slot))) return false;
  } else if (line + length - piece < 16 || !plainVersionAhead(piece)) {
    return false;
  }
  afterTarget = true;
  records.push(slot, offset << (kArchBits + kLengthBits) | uint64_t{length} << kArchBits | slot);
  return true;
}

// For addPlainLine: reads the plain version from `piece` up to the next "-"
// or `end` and makes the target at `index` the newest of `targets` when its
// version is as high or higher. False, with nothing changed, for a version
// that is not plain. Its numbers stay out of addPlainLine, which then needs
// no room for them on every line.
bool TargetListing::readNewer(ArchTargets& targets, const char* piece, const char* end,
                              size_t index) {
  Numbers numbers{};
  if (!readPlainVersion(piece, end, numbers)) return false;
  if (numbers >= targets.newestVersion) {
    targets.newest = index;
    targets.newestVersion = numbers;
  }
  return true;
}

// The lines that end in the block at lineSearch, whose line feeds are the
// bits of `ends`; moves on to the next block.
void TargetListing::readBlockLines(std::string_view text, uint64_t ends) {
  for (; ends != 0; ends &= ends - 1) {
    const size_t lineEnd = lineSearch + static_cast<size_t>(std::countr_zero(ends));
    if (!addPlainLine(text, lineStart, lineEnd)) readLine(text, lineStart, lineEnd);
    lineStart = lineEnd + 1;
  }
  lineSearch += kBlock;
}

// A line with its line feed after it. Whether it is the last line of the
// listing, which trimming the whole listing would shorten, is not known yet;
// only the lines that the shortening changes wait for the next line that is
// more than white space.
void TargetListing::readLine(std::string_view text, size_t start, size_t end) {
  if (start == end) return;
  const std::string_view line = text.substr(start, end - start);
  const std::string_view name = trimmed(line);
  if (name.empty()) {
    // White space before the first target is trimmed off the listing.
    if (afterTarget && !waiting) waiting.emplace(start, end);
    return;
  }
  if (waiting) {
    // A line like this one follows, so the waiting line stands inside the
    // listing as it is. It fails (a line of white space names no platform,
    // nor does a last piece ending in ".default"), and no later line counts.
    readInnerLine(text, waiting->first, waiting->second);
    waiting.reset();
  }
  afterTarget = true;
  // The ".default" test sees the line before it is trimmed.
  if (line.ends_with(kDefaultSuffix)) return;
  if (name.data() + name.size() != line.data() + line.size() && name.ends_with(kDefaultSuffix)) {
    waiting.emplace(start, end);
    return;
  }
  addTarget(text, name);
}

// The line at the end of the listing: what trimming the listing leaves of
// it, if anything.
void TargetListing::readLastLine(std::string_view text, size_t start, size_t end) {
  const std::string_view name = trimmed(text.substr(start, end - start));
  if (name.empty()) return;
  if (waiting) {
    readInnerLine(text, waiting->first, waiting->second);
    waiting.reset();
  }
  if (name.ends_with(kDefaultSuffix)) return;
  addTarget(text, name);
}

// A line that the trimming of the listing leaves as it is.
void TargetListing::readInnerLine(std::string_view text, size_t start, size_t end) {
  const std::string_view line = text.substr(start, end - start);
  if (line.ends_with(kDefaultSuffix)) return;
  addTarget(text, trimmed(line));
}

void TargetListing::addTarget(std::string_view text, std::string_view name) {
  // The architecture first: a line wrong in both ways fails on its word.
  const char* const begin = name.data();
  const char* const end = begin + name.size();
  const Archs* arch = Archs::ofTargetName(name);
  if (arch == nullptr) arch = &Archs::fromPlatform(name.substr(name.rfind('-') + 1));  // throws
  const char* piece = firstDash(name);
  if (piece == end) PsdkTarget::versionOf(name);  // throws: no version
  ++piece;
  ArchTargets& targets = byArch[static_cast<size_t>(arch->index)];
  // Only a version that may be the newest is read for its numbers; any
  // other is only checked, the short way where it can be.
  const bool compared = newestOf.test(static_cast<size_t>(arch->index));
  Numbers numbers{};
  const char* pieceEnd = piece;
  if ((compared || end - piece < 16 || !plainVersionAhead(piece)) &&
      !readPlainVersion(pieceEnd, end, numbers)) {
    // Such a piece can be megabytes long.
    const void* dash = std::memchr(pieceEnd, '-', static_cast<size_t>(end - pieceEnd));
    pieceEnd = dash == nullptr ? end : static_cast<const char*>(dash);
    const Version version = Version::fromString({piece, pieceEnd});
    numbers = {version.major(), version.minor(), version.patch(), version.build()};
  }

  const auto offset = static_cast<uint64_t>(begin - text.data());
  if (offset >= kOffsetLimit) throw std::bad_alloc();
  const auto slot = static_cast<size_t>(arch->index);
  const size_t index = records.size(slot);
  records.push(slot, offset << (kArchBits + kLengthBits) |
                         std::min<uint64_t>(name.size(), kLongName) << kArchBits | slot);

  if (!targets.listed) {
    targets.listed = true;
    archOrder[archCount++] = arch;
    targets.newest = index;
    targets.newestVersion = numbers;
  } else if (compared && numbers >= targets.newestVersion) {
    targets.newest = index;
    targets.newestVersion = numbers;
  }
}

std::string_view TargetListing::longNameAt(std::string_view output, size_t start) const {
  // Found again as it was found: the trimmed rest of its line.
  const std::string_view rest = output.substr(start, listingEnd - start);
  return trimWhiteSpace(rest.substr(0, rest.find('\n')));
}

TargetListing::Names TargetListing::names(std::string_view output) const { return {this, output}; }

std::optional<std::string_view> TargetListing::newest(const Archs& arch,
                                                      std::string_view output) const {
  const auto slot = static_cast<size_t>(arch.index);
  if (!byArch[slot].listed) return std::nullopt;
  return nameAt(output, records.at(slot, byArch[slot].newest));
}

TargetListing::Names::Iterator::Iterator(const TargetListing* listing, std::string_view output,
                                         size_t slot)
    : listing(listing), output(output), slot(slot) {
  settle();
}

TargetListing::Names::Iterator& TargetListing::Names::Iterator::operator++() {
  ++index;
  settle();
  return *this;
}

void TargetListing::Names::Iterator::settle() {
  while (slot < listing->archCount) {
    list = static_cast<size_t>(listing->archOrder[slot]->index);
    if (index < listing->records.size(list)) return;
    ++slot;
    index = 0;
  }
  list = 0;
}

}  // namespace dravelin
