#pragma once
// Reading and replacing the system's own small files.

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/error.hpp"

namespace quorvel::util {

// The whole file; no value when it does not exist. Any other failure (no permission, a
// directory in its place) is an error, so a caller never mistakes an unreadable file for a
// missing one.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Replaces the file's content so that readers and crashes see either the old or the new text,
// never a truncated one: the text goes to a temporary file in the same directory, is flushed
// to disk and renamed over `path`. An existing file's permission bits and owner are kept; a new
// file gets `newFileMode`.
Status ReplaceFile(const std::string& path, std::string_view content, mode_t newFileMode = 0600);

// Flushes the directory's entries (a rename or removal in it) to disk.
Status SyncDirectory(const std::string& directory);

// Removes the temporary files that ReplaceFile(path) left behind when the process ended in the
// middle of a write (they hold the whole content, secrets included). Only safe while no other
// process replaces `path`. Gives how many went.
int RemoveStaleReplacements(const std::string& path);

}  // namespace quorvel::util
