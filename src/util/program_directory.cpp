/*
 * Holds one process-wide directory string, set from /proc/self/exe or by the caller, and hands out
 * a reference to it. No lock guards the string, so it must be set before other threads read it; a
 * later set changes what earlier references show.
 */
#include "util/program_directory.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "netlink/error.hpp"

namespace quorvel::util {
namespace {

std::string& programDirectory() {
  static std::string directory;
  return directory;
}

}  // namespace

Status InitProgramDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n < 0) return fail("readlink /proc/self/exe: {}", netlink::errnoText(errno));
  // readlink cuts a long path without an error, so a completely filled buffer is treated as
  // truncated.
  if (static_cast<std::size_t>(n) == sizeof path) return fail("readlink /proc/self/exe: path too long");
  std::string executable(path, static_cast<std::size_t>(n));
  // The kernel marks an executable replaced on disk while it runs; its directory is unchanged.
  constexpr std::string_view deleted = " (deleted)";
  if (executable.ends_with(deleted)) executable.resize(executable.size() - deleted.size());
  // Keeps the last slash: "/opt/app/run" gives "/opt/app/".
  programDirectory() = executable.substr(0, executable.rfind('/') + 1);
  return {};
}

void SetProgramDirectory(std::string directory) {
  if (!directory.ends_with('/')) directory += '/';
  programDirectory() = std::move(directory);
}

const std::string& ProgramDirectory() { return programDirectory(); }

}  // namespace quorvel::util
