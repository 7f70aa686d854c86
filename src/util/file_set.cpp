#include "util/file_set.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ranges>

#include "util/file.hpp"

namespace quorvel::util {
namespace {

constexpr std::string_view kStaging = "replacing.new";
constexpr std::string_view kMarker = "committed";

std::string stagingOf(const std::string& directory) { return fmt::format("{}/{}", directory, kStaging); }

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name != kMarker &&
         name.find('/') == std::string_view::npos && name.find('\n') == std::string_view::npos;
}

// The bits the file has now, so that its replacement keeps them.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0600;
}

// Removes the staging folder and whatever is in it (staged copies hold secrets).
Status removeStaging(const std::string& directory) {
  const std::string staging = stagingOf(directory);
  DIR* dir = ::opendir(staging.c_str());
  if (dir == nullptr) return errno == ENOENT ? Status{} : failErrno(errno, "open {}", staging);
  Status removed;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) {
      removed = failErrno(errno, "remove {}/{}", staging, name);
      break;
    }
  }
  ::closedir(dir);
  if (!removed) return removed;
  if (::rmdir(staging.c_str()) != 0) return failErrno(errno, "remove {}", staging);
  return SyncDirectory(directory);
}

// Renames every file the marker names that is still staged into place, and only once all of them
// are on disk drops the folder with the marker: run again after a crash in its middle, it goes on
// where it stopped.
Status moveIntoPlace(const std::string& directory, std::string_view names) {
  const std::string staging = stagingOf(directory);
  for (auto line : names | std::views::split('\n')) {
    std::string name(line.begin(), line.end());
    if (name.empty()) continue;
    if (!plainName(name)) return fail("{}/{} names \"{}\", which is no file of {}", staging, kMarker, name, directory);
    std::string from = staging + "/" + name;
    if (::rename(from.c_str(), (directory + "/" + name).c_str()) != 0 && errno != ENOENT)
      return failErrno(errno, "rename {}", from);
  }
  if (auto synced = SyncDirectory(directory); !synced) return synced;
  return removeStaging(directory);
}

}  // namespace

Result<FileSetOutcome> FinishFileSet(const std::string& directory) {
  const std::string staging = stagingOf(directory);
  struct stat info {};
  if (::stat(staging.c_str(), &info) != 0) {
    if (errno == ENOENT) return FileSetOutcome::nothing;
    return failErrno(errno, "stat {}", staging);
  }
  auto marker = ReadFileIfExists(fmt::format("{}/{}", staging, kMarker));
  if (!marker) return fail(marker.error());
  if (!*marker) {
    if (auto removed = removeStaging(directory); !removed) return fail(removed.error());
    return FileSetOutcome::undone;
  }
  if (auto moved = moveIntoPlace(directory, **marker); !moved) return fail(moved.error());
  return FileSetOutcome::completed;
}

Status ReplaceFileSet(const std::string& directory, const std::vector<FileContent>& files) {
  // One left by an earlier failure is settled first, so that its marker cannot name these files.
  if (auto earlier = FinishFileSet(directory); !earlier) return fail(earlier.error());
  const std::string staging = stagingOf(directory);
  if (::mkdir(staging.c_str(), 0700) != 0) return failErrno(errno, "create {}", staging);
  std::string names;
  auto staged = [&]() -> Status {
    for (const FileContent& file : files) {
      if (!plainName(file.name)) return fail("cannot replace \"{}\" in {}", file.name, directory);
      auto written = ReplaceFile(staging + "/" + file.name, file.content, modeOf(directory + "/" + file.name));
      if (!written) return written;
      names += file.name + "\n";
    }
    // The folder's own entry must be on disk before a marker inside it can count.
    return SyncDirectory(directory);
  }();
  // The commit point: from here on a start after a crash completes the replacement.
  if (staged) staged = ReplaceFile(fmt::format("{}/{}", staging, kMarker), names);
  if (!staged) {
    (void)removeStaging(directory);
    return staged;
  }
  if (auto moved = moveIntoPlace(directory, names); !moved)
    return fail("{}; the new files take their place at the next start", moved.error());
  return {};
}

}  // namespace quorvel::util
