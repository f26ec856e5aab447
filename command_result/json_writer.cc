// SPDX-License-Identifier: Apache-2.0
#include "command_result/json_writer.h"

namespace dravelin {

// Appends byte by byte, with a case for each short escape; the bytes of a multi-byte UTF-8
// sequence fall to the default case and are copied unchanged, one at a time.
void writeJsonString(std::string& out, std::string_view text) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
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
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        } else {
          out += c;
        }
        break;
    }
  }
  out += '"';
}

}  // namespace dravelin
