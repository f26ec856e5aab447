// SPDX-License-Identifier: Apache-2.0
#include "lib/large_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace dravelin {
namespace {

// Fills the first `count` bytes with a pattern that differs from page to
// page, and checks them.
void fill(char* at, size_t count) {
  for (size_t i = 0; i < count; ++i) at[i] = static_cast<char>(i * 31 + i / 4096);
}
bool filled(const char* at, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (at[i] != static_cast<char>(i * 31 + i / 4096)) return false;
  }
  return true;
}

// The bytes in use survive every kind of growth: the first mapping, the
// jump to a new mapping large enough for huge pages, and the remappings
// after it, whether the growth asked for is small or large.
TEST(GrowingMappingTest, KeepsTheBytesInUseThroughEveryGrowth) {
  GrowingMapping memory;
  EXPECT_EQ(memory.data(), nullptr);
  size_t used = 0;
  for (const size_t wanted : {size_t{1}, size_t{65536}, size_t{65537}, size_t{5} << 20,
                              size_t{9} << 20, size_t{40} << 20}) {
    memory.grow(wanted, used);
    ASSERT_GE(memory.size(), wanted);
    ASSERT_TRUE(filled(memory.data(), used)) << "after growing to " << wanted;
    fill(memory.data(), wanted);
    used = wanted;
  }
  // Asking for no more than there is changes nothing.
  const char* before = memory.data();
  const size_t size = memory.size();
  memory.grow(size, used);
  EXPECT_EQ(memory.data(), before);
  EXPECT_EQ(memory.size(), size);

  GrowingMapping moved(std::move(memory));
  // Moved from, it is empty: its destructor unmaps nothing.
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(memory.data(), nullptr);
  EXPECT_TRUE(filled(moved.data(), used));
}

TEST(GrowingMappingTest, AFirstGrowthOfManyMegabytesKeepsAllOfThem) {
  GrowingMapping memory;
  memory.grow(size_t{3} << 20, 0);
  EXPECT_GE(memory.size(), size_t{3} << 20);
  fill(memory.data(), size_t{3} << 20);
  memory.grow((size_t{3} << 20) + 1, size_t{3} << 20);
  EXPECT_TRUE(filled(memory.data(), size_t{3} << 20));
}

TEST(GrowingMappingTest, AnImpossibleSizeThrowsAndKeepsTheMapping) {
  GrowingMapping memory;
  memory.grow(100, 0);
  fill(memory.data(), 100);
  EXPECT_THROW(memory.grow(SIZE_MAX, 100), std::bad_alloc);
  EXPECT_TRUE(filled(memory.data(), 100));
}

}  // namespace
}  // namespace dravelin
