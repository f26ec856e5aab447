// SPDX-License-Identifier: Apache-2.0
#pragma once

// SHA-256 of a stream of bytes, as lowercase hexadecimal text.

#include <nettle/sha2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace dravelin {

class Sha256 {
 public:
  Sha256();

  void update(std::string_view bytes);
  // The digest of everything added so far; the object starts afresh.
  std::string finish();

 private:
  sha256_ctx context{};
};

}  // namespace dravelin
