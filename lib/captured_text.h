// SPDX-License-Identifier: Apache-2.0
#pragma once

// The bytes that a started program wrote on one of its streams.

#include <cstddef>
#include <ostream>
#include <span>
#include <string_view>

#include "lib/large_pages.h"

namespace dravelin {

// One stream's bytes, held whole in a GrowingMapping that grows as the
// program writes: a listing of many megabytes takes its own size in
// memory and no more, and every reader sees it through views. A text grown
// in a std::string would be copied at each doubling, and where page faults
// are dear that alone costs several times what reading the stream does.
class CapturedText {
 public:
  CapturedText() = default;
  explicit CapturedText(std::string_view text);
  CapturedText(const CapturedText& other);
  CapturedText& operator=(const CapturedText& other);
  CapturedText(CapturedText&& other) noexcept;
  CapturedText& operator=(CapturedText&& other) noexcept;
  ~CapturedText() = default;

  // The room after the text, at least `count` bytes and at least one. It is
  // not part of the text until commit counts it in.
  std::span<char> spare(size_t count);
  // Adds `count` bytes, written into the room that spare gave, to the text.
  void commit(size_t count) { used += count; }

  const char* data() const { return memory.data(); }
  size_t size() const { return used; }
  bool empty() const { return used == 0; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + used; }
  std::string_view view() const { return {data(), used}; }
  operator std::string_view() const { return view(); }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const { return view().ends_with(suffix); }

  friend bool operator==(const CapturedText& text, std::string_view other) {
    return text.view() == other;
  }

 private:
  void swap(CapturedText& other) noexcept;

  GrowingMapping memory;
  size_t used = 0;
};

// For the tests' messages. Inline, so that only a program that prints a
// text this way links the stream and locale machinery of the C++ library.
inline std::ostream& operator<<(std::ostream& out, const CapturedText& text) {
  return out << text.view();
}

}  // namespace dravelin
