#pragma once
// Probes of the host that decide which init system it runs, and whether the process runs from a
// terminal. Files are looked up under a root folder so that tests can run the probes on a
// fixture tree; the real host is root "/" with the process's PATH.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.hpp"

namespace quorvel::service {

struct Host {
  std::string root = "/";
  std::string searchPath;  // colon-separated, as PATH

  static Host Real();

  // `absolute` (such as "/etc/inittab") under the root.
  std::string path(std::string_view absolute) const;
  bool exists(std::string_view absolute) const;
  bool onSearchPath(std::string_view name) const;
  // The whole file, or nothing when it cannot be opened or read.
  std::optional<std::string> read(std::string_view absolute) const;
};

bool isSystemd(const Host& host);
bool isUpstart(const Host& host);
bool isOpenRC(const Host& host);
bool isRCS(const Host& host);
bool isProcd(const Host& host);

// True when the process was not started by the init system (or runs in a container).
Result<bool> isInteractive();
// True when one of the first six lines of the cgroup file names docker or lxc.
Result<bool> isInContainer(const std::string& cgroupPath);
// The command name of a process, from /proc/PID/stat.
Result<std::string> binaryName(pid_t pid);

// "1.4" gives {1, 4, 0}; a part that is not a decimal number gives nothing.
std::optional<std::array<int, 3>> parseVersion(std::string_view text);

}  // namespace quorvel::service
