// SPDX-License-Identifier: Apache-2.0
#include "command_result/json_writer.h"

#include <array>
#include <cstddef>

namespace dravelin {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes that may need an escape; all others are copied in runs. 0xED leads
// the three-byte sequences of U+D000..U+DFFF, among them the surrogates.
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> care{};
  for (size_t c = 0; c < 0x20; ++c) care[c] = true;
  care['"'] = care['\\'] = care[0xED] = true;
  return care;
}();

bool isContinuation(unsigned char byte) { return (byte & 0xC0u) == 0x80u; }

void writeUnicodeEscape(std::string& out, unsigned codeUnit) {
  const char escape[] = {'\\',
                         'u',
                         kHexDigits[(codeUnit >> 12) & 0xFu],
                         kHexDigits[(codeUnit >> 8) & 0xFu],
                         kHexDigits[(codeUnit >> 4) & 0xFu],
                         kHexDigits[codeUnit & 0xFu]};
  out.append(escape, sizeof escape);
}

}  // namespace

void writeJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!kNeedsCare[byte]) continue;
    if (byte == 0xED) {
      // A surrogate can stand in the text only as its own three-byte
      // sequence (ED A0..BF 80..BF). Each is escaped alone; a reader joins
      // a high and a low escape that follow each other into one character.
      if (i + 2 >= text.size()) continue;
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (second < 0xA0 || second > 0xBF || !isContinuation(third)) continue;
      out.append(text, runStart, i - runStart);
      writeUnicodeEscape(out, 0xD000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu));
      i += 2;
      runStart = i + 1;
      continue;
    }
    out.append(text, runStart, i - runStart);
    runStart = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        writeUnicodeEscape(out, byte);
        break;
    }
  }
  out.append(text, runStart, text.size() - runStart);
  out += '"';
}

}  // namespace dravelin
