// SPDX-License-Identifier: Apache-2.0
#pragma once

// Paths shown inside the tool's own messages, one line whatever they hold.

#include <string>
#include <string_view>

namespace dravelin {

// `text` as one word that a POSIX shell with $'...' (bash, zsh, ksh, dash
// 0.5.12) reads back as exactly these bytes, and never more than one line:
//   - as it is when every byte is a letter, a digit or one of @%+=:,./_-;
//   - between single quotes when it is UTF-8 without control characters
//     (a quote inside becomes '\'');
//   - otherwise as $'...', with \\, \', \n, \r, \t and \xHH for every other
//     control character (C1 ones too) and every byte that starts no UTF-8
//     character.
std::string shellWord(std::string_view text);

}  // namespace dravelin
