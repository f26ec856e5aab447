// SPDX-License-Identifier: Apache-2.0
#pragma once

// Paths shown inside the tool's own messages, one line whatever they hold.

#include <string>
#include <string_view>

namespace dravelin {

// `text` as one word that bash (interactive too), zsh and dash read back as
// exactly these bytes, and never more than one line:
//   - as it is when every byte is a letter, a digit or one of @%+=:,./_-,
//     and it does not start with "=" (zsh's path of a program);
//   - between single quotes when it is UTF-8 without control characters
//     (a quote inside becomes '\'');
//   - otherwise as $'...', with \\, \', \n, \r, \t and \xHH for every other
//     control character (C1 ones too) and every byte that starts no UTF-8
//     character: a form for bash and zsh (dash reads it only from 0.5.12).
std::string shellWord(std::string_view text);

}  // namespace dravelin
