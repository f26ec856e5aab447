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

// A target's word: its architecture's index in the lowest 2 bits, the
// length of its name in the next 22, where the name starts in the output in
// the highest 40. A name of 4 MiB or more has the largest length, and its
// end is found again when it is asked for.
constexpr unsigned kArchBits = 2;
constexpr unsigned kLengthBits = 22;
constexpr uint64_t kLongName = (uint64_t{1} << kLengthBits) - 1;
constexpr uint64_t kOffsetLimit = uint64_t{1} << (64 - kArchBits - kLengthBits);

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
bool plainVersionAhead(const char* at) {
  constexpr uint64_t kHigh = 0x8080808080808080u;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  const uint64_t words[2] = {loadLittle(at), loadLittle(at + 8)};
  uint64_t digits[2];
  uint64_t dots[2];
  for (size_t i = 0; i < 2; ++i) {
    // High bit of each byte from 0x30 to 0x39: at least 0x30, at most 0x39,
    // and ASCII. The borrows and sums stay inside their bytes.
    const uint64_t w = words[i];
    digits[i] =
        ((w | kHigh) - 0x3030303030303030u) & (0xB9B9B9B9B9B9B9B9u - (w & kLow7)) & ~w & kHigh;
    dots[i] = bytesEqual(w, '.');
  }
  const uint64_t dashes0 = bytesEqual(words[0], '-');
  const uint64_t dashes1 = bytesEqual(words[1], '-');
  // The high bit of the first "-", in its word, and of the bytes before it.
  const uint64_t dash0 = dashes0 & (0 - dashes0);
  const uint64_t dash1 = dashes0 != 0 ? 0 : dashes1 & (0 - dashes1);
  const uint64_t inPiece0 = (dash0 - 1) & kHigh;
  const uint64_t inPiece1 = dashes0 != 0 ? 0 : (dash1 - 1) & kHigh;
  const uint64_t dots0 = dots[0] & inPiece0;
  const uint64_t dots1 = dots[1] & inPiece1;
  // The piece's last byte is the one before the "-": in the first word,
  // unless the "-" starts the second.
  const bool lastIsDot = dash0 != 0       ? (dots0 & (dash0 >> 8)) != 0
                         : dash1 == 0x80u ? (dots0 >> 63) != 0
                                          : (dots1 & (dash1 >> 8)) != 0;
  const bool adjacentDots = (dots0 & (dots0 << 8)) != 0 || (dots1 & (dots1 << 8)) != 0 ||
                            ((dots0 >> 63) != 0 && (dots1 & 0x80u) != 0);
  const bool hasDash = (dash0 | dash1) != 0;
  const bool onlyDigitsAndDots =
      ((digits[0] | dots0) & inPiece0) == inPiece0 && ((digits[1] | dots1) & inPiece1) == inPiece1;
  const bool startsWithDigit = (digits[0] & 0x80u) != 0;
  // One bit a dot, summed into the highest byte (a call of its own, when
  // the processor is not told to have a popcount instruction).
  constexpr uint64_t kOnes = 0x0101010101010101u;
  const bool fewDots = ((((dots0 >> 7) + (dots1 >> 7)) * kOnes) >> 56) <= 3;
  return hasDash && onlyDigitsAndDots && startsWithDigit && !lastIsDot && !adjacentDots && fewDots;
}

// The first "-" of `name`, or its end.
const char* firstDash(std::string_view name) {
  if (name.size() >= 8) {
    const uint64_t dashes = bytesEqual(loadLittle(name.data()), '-');
    if (dashes != 0) return name.data() + std::countr_zero(dashes) / 8;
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

  // The end of the listing first, so that no line past it is read.
  const size_t marker = findMarker(text, markerSearch);
  const size_t end = marker == text.npos ? text.size() : marker;
  if (marker == text.npos) markerSearch = markerSearchAfter(text, markerSearch);
  const char* data = text.data();
  constexpr size_t kBlock = 64;
  while (lineSearch + kBlock <= end) {
    for (uint64_t ends = byteMask64(data + lineSearch, '\n'); ends != 0; ends &= ends - 1) {
      const size_t lineEnd = lineSearch + static_cast<size_t>(std::countr_zero(ends));
      readLine(text, lineStart, lineEnd);
      lineStart = lineEnd + 1;
    }
    lineSearch += kBlock;
  }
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
  WordList& list = records[static_cast<size_t>(arch->index)];
  const size_t index = list.size();
  list.push(offset << (kArchBits + kLengthBits) |
            std::min<uint64_t>(name.size(), kLongName) << kArchBits |
            static_cast<uint64_t>(arch->index));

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

std::string_view TargetListing::nameAt(std::string_view output, uint64_t record) const {
  const auto start = static_cast<size_t>(record >> (kArchBits + kLengthBits));
  const auto length = static_cast<size_t>((record >> kArchBits) & kLongName);
  if (length < kLongName) return output.substr(start, length);
  // Found again as it was found: the trimmed rest of its line.
  const std::string_view rest = output.substr(start, listingEnd - start);
  return trimWhiteSpace(rest.substr(0, rest.find('\n')));
}

TargetListing::Names TargetListing::names(std::string_view output) const { return {this, output}; }

std::optional<std::string_view> TargetListing::newest(const Archs& arch,
                                                      std::string_view output) const {
  const auto slot = static_cast<size_t>(arch.index);
  if (!byArch[slot].listed) return std::nullopt;
  return nameAt(output, records[slot][byArch[slot].newest]);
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
    list = &listing->records[static_cast<size_t>(listing->archOrder[slot]->index)];
    if (index < list->size()) return;
    ++slot;
    index = 0;
  }
  list = nullptr;
}

}  // namespace dravelin
