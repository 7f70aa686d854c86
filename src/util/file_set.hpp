#pragma once
// Replacing several files of one directory together, so that readers after a crash find either
// all the old files or all the new ones. The new files are written and flushed under a staging
// folder in that directory; a marker naming them, written atomically into that folder, is the
// moment the replacement counts as done; then each staged file is renamed into place. A start
// after a crash calls FinishFileSet first: with the marker the renames are completed, without it
// the staged files are thrown away and the old ones stay.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quorvel::util {

struct FileContent {
  std::string name;  // a plain file name in the directory, no '/'
  std::string content;
};

// Replaces the files `files` of `directory` all at once. An existing file's permission bits are
// kept, a new one gets 0600. Not safe against another process writing the same files.
Status ReplaceFileSet(const std::string& directory, const std::vector<FileContent>& files);

enum class FileSetOutcome { nothing, completed, undone };

// Completes (marker present) or undoes (marker absent) a replacement that a crash interrupted.
Result<FileSetOutcome> FinishFileSet(const std::string& directory);

}  // namespace quorvel::util
