// SPDX-License-Identifier: Apache-2.0
// Fuzzes the strict UTF-8 check of captured program output.
//
// The reference here is the table of well-formed byte sequences from the
// Unicode standard (chapter 3, "Well-Formed UTF-8 Byte Sequences"): each lead
// byte fixes the length of its sequence and the range of its second byte.
// checkUtf8 must accept exactly what the table accepts, and otherwise report
// the first sequence the table rejects, at its lead byte, with the
// description that fits the fault; the check of a stream cut in two (where
// the input's first byte says) must report the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "lib/failures.h"
#include "lib/utf8.h"

namespace dravelin {
namespace {

using fuzz::require;

struct Row {
  unsigned firstLead, lastLead;
  size_t length;
  unsigned secondLow, secondHigh;
};

// Every row of the table; a lead byte in no row starts no sequence.
constexpr Row kWellFormed[] = {
    {0x00, 0x7F, 1, 0, 0},       {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

const Row* rowOf(unsigned lead) {
  for (const Row& row : kWellFormed) {
    if (lead >= row.firstLead && lead <= row.lastLead) return &row;
  }
  return nullptr;
}

bool isTrail(unsigned byte) { return byte >= 0x80 && byte <= 0xBF; }

struct Fault {
  std::string description;
  size_t offset;
};

// Names the fault of the ill-formed sequence that starts at `at`. Its shape
// (lead byte, trail bytes, end of input) is judged first; a sequence of the
// right shape that the table still rejects holds a value no sequence may
// carry, told apart by its lead and second byte.
Fault faultAt(const std::string& bytes, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned lead = byte(at);
  if (isTrail(lead)) return {"Unexpected extension byte", at};
  if (lead >= 0xF8) return {"Invalid UTF-8 byte", at};
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return {"Unfinished UTF-8 octet sequence", at};
    if (!isTrail(byte(at + i))) return {"Missing extension byte", at};
  }
  const unsigned second = byte(at + 1);
  if (lead == 0xC0 || lead == 0xC1 || (lead == 0xE0 && second < 0xA0) ||
      (lead == 0xF0 && second < 0x90)) {
    return {"Overlong encoding", at};
  }
  if (lead == 0xED && second >= 0xA0) return {"Encoded surrogate", at};
  if (lead >= 0xF5 || (lead == 0xF4 && second >= 0x90)) return {"Out of unicode range", at};
  require(false, "the reference names every fault");
  return {};
}

std::optional<Fault> referenceFault(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const Row* row = rowOf(static_cast<unsigned char>(bytes[at]));
    if (row == nullptr || at + row->length > bytes.size()) return faultAt(bytes, at);
    for (size_t i = 1; i < row->length; ++i) {
      const auto next = static_cast<unsigned char>(bytes[at + i]);
      const bool fits = i == 1 ? next >= row->secondLow && next <= row->secondHigh : isTrail(next);
      if (!fits) return faultAt(bytes, at);
    }
    at += row->length;
  }
  return std::nullopt;
}

}  // namespace
}  // namespace dravelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dravelin;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<Fault> expected = referenceFault(bytes);
  Utf8StreamCheck stream;
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  stream.add(std::string_view(bytes).substr(0, cut));
  stream.add(std::string_view(bytes).substr(cut));
  stream.finish();
  fuzz::require(
      stream.fault().has_value() == expected.has_value() &&
          (!expected || (stream.fault()->first == expected->description &&
                         stream.fault()->second == static_cast<int64_t>(expected->offset))),
      "a stream cut in two is judged as the whole");
  try {
    checkUtf8(bytes);
    fuzz::require(!expected, "what the table rejects is rejected");
  } catch (const FormatFailure& failure) {
    fuzz::require(expected.has_value(), "what the table accepts is accepted");
    fuzz::require(failure.message == expected->description, "the fault is described as it is");
    fuzz::require(failure.position == static_cast<int64_t>(expected->offset),
                  "the fault is reported at the lead byte of its sequence");
    fuzz::require(failure.sourceKind == FormatFailure::Source::Bytes && failure.source == bytes,
                  "the failure carries the bytes");
    fuzz::require(failure.textForm() == "FormatException: " + expected->description +
                                            " (at offset " + std::to_string(expected->offset) + ")",
                  "the text form gives the description and the offset");
  }
  return 0;
}
