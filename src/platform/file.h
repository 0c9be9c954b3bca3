#pragma once
// File access with the guarantees every file of the program needs.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace dudivizo::platform {

// Unavailable: the file could not be opened for want of descriptors or
// memory, a passing want that says nothing about the file itself.
enum class ReadStatus { Ok, Missing, TooLarge, Unavailable, Failed };

struct FileContents {
  ReadStatus status = ReadStatus::Missing;
  std::string bytes;
};

// Reads a whole file. A file larger than `maxBytes` is not read (TooLarge).
FileContents ReadFileBytes(const std::string& path, size_t maxBytes);

// Replaces the file at `path` with `bytes` through a temporary file in the
// same folder and a rename, so readers and a killed process only ever see the
// old or the new contents. An existing file keeps its permission bits unless
// `forceMode`; a new one gets `mode`. Returns false (and leaves the old
// file) on failure. Temporary files of earlier writers of `path` that were
// killed mid-write are removed first. A symbolic link stays and its target
// is written (a link that leads nowhere fails).
bool WriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode = 0644,
                     bool forceMode = false);

// Renames `from` to `to` unless something is at `to` already; whether it did.
bool RenameNoReplace(const std::string& from, const std::string& to);

// The folder part of `path` with a trailing "/", or "./" when it has none.
std::string DirectoryOf(const std::string& path);

}  // namespace dudivizo::platform
