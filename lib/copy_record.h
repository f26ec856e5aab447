// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a copy of a package must hold: its size and the SHA-256 of its bytes.
// The copy carries it in the extended attribute user.dravelin.backup, as the
// text "1 <size> <sha256 in lowercase hex>", so that a copy found later can
// be told whole or not; the copy's bytes are the package's bytes alone.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/file_ops.h"

namespace dravelin {

struct CopyRecord {
  off_t size = 0;
  std::string sha256;

  // The bytes of `fd` from its start: all of them, or at most `limit`.
  // Nothing when they cannot be read.
  static std::optional<CopyRecord> of(int fd, const Progress& between = {},
                                      std::optional<off_t> limit = std::nullopt);
  static std::optional<CopyRecord> fromText(std::string_view text);
  std::string text() const;
  bool operator==(const CopyRecord&) const = default;
};

inline constexpr const char* kCopyRecordAttribute = "user.dravelin.backup";

// Keeps `record` with the file. Returns 0 or the error: ENOTSUP where the
// file system keeps no user attributes.
int writeCopyRecord(int fd, const CopyRecord& record);

// The record that the file carries, or why there is none to trust, as words
// that follow "it ...": "carries no record of its size and checksum".
struct FoundRecord {
  std::optional<CopyRecord> record;
  std::string problem;
};
FoundRecord readCopyRecord(int fd);

// Why the file `fd` does not hold exactly what `record` says, in words that
// follow "it ..."; nothing when it does. Reads no more than the recorded size.
std::optional<std::string> mismatchWith(int fd, const CopyRecord& record,
                                        const Progress& between = {});

}  // namespace dravelin
