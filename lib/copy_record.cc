// SPDX-License-Identifier: Apache-2.0
#include "lib/copy_record.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/failures.h"
#include "lib/sha256.h"

namespace dravelin {

namespace {

// Ties a file's size and SHA-256 to the file itself through an extended attribute, so that later
// damage or truncation can be noticed. A record is computed from an open descriptor, stored as one
// line of text, and parsed strictly when read back. The check then measures the file against that
// record. Failures come back as values: an errno, an empty optional, or a phrase that tells what
// is wrong with the file.
constexpr std::string_view kVersion = "1";
constexpr size_t kHexDigits = 64;
// "1 ", twenty digits, " " and the hash, with room to spare.
constexpr size_t kLongestText = 128;

bool isLowercaseHex(std::string_view text) {
  for (const char c : text) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

}  // namespace

std::optional<CopyRecord> CopyRecord::of(int fd, const Progress& between,
                                         std::optional<off_t> limit) {
  Sha256 hash;
  off_t length = 0;
  if (hashFileData(fd, length, hash, between, limit) != 0) return std::nullopt;
  return CopyRecord{length, hash.finish()};
}

std::optional<CopyRecord> CopyRecord::fromText(std::string_view text) {
  // The space must follow the version at once, so "12 5 ..." is not taken for version 1.
  if (!text.starts_with(kVersion) || text.size() < kVersion.size() + 1 ||
      text[kVersion.size()] != ' ') {
    return std::nullopt;
  }
  text.remove_prefix(kVersion.size() + 1);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  CopyRecord record;
  const auto [end, error] = std::from_chars(text.data(), text.data() + space, record.size);
  // Parsing must stop exactly at the space: "12x" ends early, and a number too large for the type
  // sets the error. A minus sign parses, hence the check for negative sizes.
  if (error != std::errc() || end != text.data() + space || record.size < 0) return std::nullopt;
  const std::string_view hash = text.substr(space + 1);
  if (hash.size() != kHexDigits || !isLowercaseHex(hash)) return std::nullopt;
  record.sha256 = hash;
  return record;
}

std::string CopyRecord::text() const {
  std::string text(kVersion);
  text += ' ';
  text += std::to_string(size);
  text += ' ';
  text += sha256;
  return text;
}

// Flags of 0 create the attribute or replace an earlier one. Returns 0 or the errno.
int writeCopyRecord(int fd, const CopyRecord& record) {
  const std::string text = record.text();
  return fsetxattr(fd, kCopyRecordAttribute, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

FoundRecord readCopyRecord(int fd) {
  std::string text(kLongestText, '\0');
  const ssize_t n = fgetxattr(fd, kCopyRecordAttribute, text.data(), text.size());
  if (n < 0 && errno == ENODATA)
    return {std::nullopt, "carries no record of its size and checksum"};
  if (n < 0 && errno == ENOTSUP) {
    return {std::nullopt, "is on a file system that keeps no record of its size and checksum"};
  }
  // ERANGE means a value longer than the buffer, which no record of this form reaches, so it falls
  // through to the answer for a foreign form.
  if (n < 0 && errno != ERANGE) {
    return {std::nullopt,
            "has a record that cannot be read (" + OsError::fromErrno(errno).textForm() + ")"};
  }
  // Without this the zero padding would count as part of the hash and fail its length check.
  if (n >= 0) text.resize(static_cast<size_t>(n));
  std::optional<CopyRecord> record = n >= 0 ? CopyRecord::fromText(text) : std::nullopt;
  if (!record) return {std::nullopt, "has a record that is not of this tool's form"};
  return {std::move(record), ""};
}

std::optional<std::string> mismatchWith(int fd, const CopyRecord& record, const Progress& between) {
  struct stat status {};
  if (fstat(fd, &status) != 0)
    return "cannot be read (" + OsError::fromErrno(errno).textForm() + ")";
  // Comparing sizes first spares hashing a file that cannot match.
  if (status.st_size != record.size) {
    return "holds " + std::to_string(status.st_size) + " bytes, not the " +
           std::to_string(record.size) + " it recorded";
  }
  Sha256 hash;
  off_t length = 0;
  if (const int error = hashFileData(fd, length, hash, between, record.size)) {
    return "cannot be read (" + OsError::fromErrno(error).textForm() + ")";
  }
  // The length is checked again because the file may change between fstat and the end of the
  // reading.
  if (length != record.size || hash.finish() != record.sha256) {
    return "holds bytes that do not match the checksum it recorded";
  }
  return std::nullopt;
}

}  // namespace dravelin
