// SPDX-License-Identifier: Apache-2.0
#include "lib/byte_words.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace dravelin {
namespace {

// Bytes that tell a wrong mask apart: the one looked for, its neighbours,
// bytes with the high bit set (where a borrow or carry would spill into the
// next byte) and zero.
constexpr std::array<unsigned char, 8> kProbes = {'\n', '\t', '\v', 0x00, 0x80, 0x8A, 0xFF, 'a'};

uint64_t naiveMask(const char* at, char byte) {
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) {
    if (at[i] == byte) mask |= uint64_t{1} << i;
  }
  return mask;
}

TEST(ByteWordsTest, MaskOfABlockMarksExactlyTheBytesLookedFor) {
  std::string block(64, 'x');
  // Every probe at every place, alone and among line feeds everywhere else.
  for (const char background : {'x', '\n'}) {
    for (size_t place = 0; place < 64; ++place) {
      for (const unsigned char probe : kProbes) {
        block.assign(64, background);
        block[place] = static_cast<char>(probe);
        EXPECT_EQ(byteMask64(block.data(), '\n'), naiveMask(block.data(), '\n'))
            << "probe " << int{probe} << " at " << place << " on " << int{background};
      }
    }
  }
  // Mixed blocks, each byte from the probes in a pattern that shifts.
  for (size_t shift = 0; shift < 64; ++shift) {
    for (size_t i = 0; i < 64; ++i) block[i] = static_cast<char>(kProbes[(i * 7 + shift) % 8]);
    for (const unsigned char wanted : kProbes) {
      const auto byte = static_cast<char>(wanted);
      EXPECT_EQ(byteMask64(block.data(), byte), naiveMask(block.data(), byte))
          << "looking for " << int{wanted} << ", shift " << shift;
      const BlockMasks both = byteMasks64(block.data(), byte, '\n');
      EXPECT_EQ(both.first, naiveMask(block.data(), byte)) << int{wanted} << ", shift " << shift;
      EXPECT_EQ(both.second, naiveMask(block.data(), '\n')) << int{wanted} << ", shift " << shift;
    }
  }
}

TEST(ByteWordsTest, BytesEqualSetsTheHighBitOfEachMatchOnly) {
  for (const unsigned char wanted : kProbes) {
    for (size_t i = 0; i < kProbes.size(); ++i) {
      std::array<char, 8> bytes{};
      for (size_t j = 0; j < 8; ++j) bytes[j] = static_cast<char>(kProbes[(i + j) % 8]);
      uint64_t expected = 0;
      for (size_t j = 0; j < 8; ++j) {
        if (static_cast<unsigned char>(bytes[j]) == wanted) expected |= uint64_t{0x80} << (8 * j);
      }
      EXPECT_EQ(bytesEqual(loadLittle(bytes.data()), static_cast<char>(wanted)), expected)
          << "looking for " << int{wanted} << ", rotation " << i;
    }
  }
}

}  // namespace
}  // namespace dravelin
