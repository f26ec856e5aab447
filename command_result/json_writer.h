#pragma once

// Compact JSON text (no white space at all) for the values the result
// envelope carries: texts and lists of texts.

#include <string>
#include <string_view>
#include <vector>

namespace dravelin {

// Appends `text` (UTF-8) to `out` as a JSON string: quoted, with '"', '\',
// the controls below U+0020 and encoded surrogates escaped. Every other
// byte, "/", U+007F and all non-ASCII characters included, is kept as it is.
void writeJsonString(std::string& out, std::string_view text);

// Appends `texts` to `out` as a JSON array of strings: ["a","b"].
void writeJsonList(std::string& out, const std::vector<std::string>& texts);

}  // namespace dravelin
