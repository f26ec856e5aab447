// SPDX-License-Identifier: Apache-2.0
#pragma once

// The bytes that a started program wrote on one of its streams.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace dravelin {

// One stream's bytes, held whole in a std::string that the reads fill in
// place: spare gives the room after the text, commit counts what a read put
// there.
class CapturedText {
 public:
  CapturedText() = default;
  explicit CapturedText(std::string_view text) : bytes(text), used(text.size()) {}
  CapturedText(const CapturedText& other) : CapturedText(other.view()) {}
  CapturedText& operator=(const CapturedText& other);
  CapturedText(CapturedText&& other) noexcept;
  CapturedText& operator=(CapturedText&& other) noexcept;
  ~CapturedText() = default;

  // The room after the text, at least `count` bytes and at least one. It is
  // not part of the text until commit counts it in.
  std::span<char> spare(size_t count);
  // Adds `count` bytes, written into the room that spare gave, to the text.
  void commit(size_t count) { used += count; }

  const char* data() const { return bytes.data(); }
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
  std::string bytes;  // the text, then the room that spare gave
  size_t used = 0;
};

}  // namespace dravelin
