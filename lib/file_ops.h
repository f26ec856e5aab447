// SPDX-License-Identifier: Apache-2.0
#pragma once

// File primitives of the package's copy: files that get their name only once
// they are whole, copies that keep holes, syncs and extended attributes.
// Errors come back as errno values, 0 for success.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/file_descriptor.h"

namespace dravelin {

class Sha256;

// Called between the chunks of a long copy or read; it may throw to stop.
using Progress = std::function<void()>;

bool sameFile(const struct stat& a, const struct stat& b);

// A hidden name in the folder of a file named `stem`:
// ".<stem>.dravelin-" and six random letters or digits.
std::string randomHiddenName(const std::string& stem);

// A new file in a folder that gets its name only once it is whole, so that a
// run killed meanwhile leaves nothing behind.
class NewFile {
 public:
  enum class Kind {
    // Unnamed (O_TMPFILE) where the file system makes one and /proc lets it
    // be linked later; else as HiddenName.
    UnnamedWherePossible,
    // Under a random hidden name from the start (randomHiddenName), removed
    // again unless it takes its own name.
    HiddenName,
  };

  // A file of mode 0600 in `folder`, which must stay open while this object
  // lives. Closed, with `error` set, when none can be made.
  static NewFile create(int folder, const std::string& stem, int& error,
                        Kind kind = Kind::UnnamedWherePossible);

  NewFile() = default;
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  int fd() const { return file.get(); }
  bool isOpen() const { return file.isOpen(); }
  // The random name it has until it takes its own; "" while unnamed.
  const std::string& temporaryName() const { return temporary; }

  // Gives the file the name `name` in its folder, never replacing anything:
  // EEXIST when the name is taken.
  int publish(const std::string& name);
  // Gives the file the name `name` in its folder, in place of whatever has it.
  int replace(const std::string& name);
  // The open file, once it has its name.
  FileDescriptor release() { return std::move(file); }

 private:
  void removeTemporaryName();

  FileDescriptor file;
  int folder = -1;
  std::string stem;
  std::string temporary;
};

// Gives the open file `fd` the name `name` in `folder`, never replacing
// anything (EEXIST when the name is taken). ENOENT for a file whose last name
// is gone, unless it was made unnamed and has never had one.
int linkOpenFile(int fd, int folder, const std::string& name);

// Gives the open file `fd` the name `name` in `folder`, in place of whatever
// has it: first a random hidden name (randomHiddenName of `stem`), then a
// rename. Returns 0 or the error, and leaves no hidden name behind.
int replaceName(int fd, int folder, const std::string& stem, const std::string& name);

// The open file `fd` opened again for reading and writing (through /proc),
// or closed with `error` set.
FileDescriptor reopenForWriting(int fd, int& error);

// Copies the bytes of `from` from its start over `to`, which then ends where
// they end: up to the end of `from`, or its first `limit` bytes when given.
// Holes stay holes (a reflink where the file system offers one). Every byte
// goes to `hash` too, a hole as zeros, and `between` is called between
// chunks. Returns the error, or 0 and the count in `copied`.
int copyFileData(int from, int to, off_t& copied, Sha256* hash = nullptr,
                 const Progress& between = {}, std::optional<off_t> limit = std::nullopt);

// Feeds the bytes of `fd` to `hash`, as copyFileData would copy them.
int hashFileData(int fd, off_t& length, Sha256& hash, const Progress& between = {},
                 std::optional<off_t> limit = std::nullopt);

// fsync. A file system with nothing to sync (EINVAL, EROFS) counts as done.
int syncFile(int fd);
// fsync of the folder `folder` (an O_PATH descriptor will do): the names in
// it are on disk. Where the folder cannot be opened for that (no read
// permission), the whole file system of `fileInIt` is synced instead.
int syncFolder(int folder, int fileInIt = -1);

// The open file at `name` in `folder` is synced, if a regular file is
// there; 0 when none is.
int syncFileAt(int folder, const std::string& name);

struct ExtendedAttribute {
  std::string name;
  std::string value;
  bool operator==(const ExtendedAttribute&) const = default;
};

// Every extended attribute of `fd` that the tool may read.
std::vector<ExtendedAttribute> extendedAttributes(int fd);
// Sets each of `attributes` that `fd` lacks or holds otherwise, where the
// tool may; the others are left as they are.
void setExtendedAttributes(int fd, const std::vector<ExtendedAttribute>& attributes);

}  // namespace dravelin
