/*
 * Inspects files, the search path and process data to tell which init system is running and
 * whether the process was started by hand. The init-system probes take a Host and look under its
 * root, and isUpstart may also run the initctl found there. isInteractive ignores Host and reads
 * the live /proc, combining the container test with the name of the parent process.
 */
#include "service/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "service/command.hpp"
#include "util/process.hpp"

namespace quorvel::service {

namespace {

// Whether some line of `text` holds `parts` in this order, as the expression
// "part1.*part2.*part3" would match within one line.
bool anyLineHoldsInOrder(const std::string& text, std::initializer_list<std::string_view> parts) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t pos = 0;
    bool found = true;
    for (std::string_view part : parts) {
      pos = line.find(part, pos);
      if (pos == std::string::npos) {
        found = false;
        break;
      }
      // Continuing after the end of a match keeps parts from overlapping. In
      // "::sysinit:/sbin/openrc sysinit" the first part ends at 10, "openrc" is found at 16 and
      // the last part at 23, so the "sysinit" inside "::sysinit:" is not counted twice.
      pos += part.size();
    }
    if (found) return true;
  }
  return false;
}

std::string_view trim(std::string_view text, std::string_view set) {
  size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

}  // namespace

Host Host::Real() {
  const char* path = std::getenv("PATH");
  return Host{"/", path ? path : ""};
}

std::string Host::path(std::string_view absolute) const {
  if (root == "/" || root.empty()) return std::string(absolute);
  // Trailing slashes go because the absolute path brings its own: "/tmp/tree/" and "/etc/inittab"
  // give "/tmp/tree/etc/inittab".
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(absolute);
}

bool Host::exists(std::string_view absolute) const {
  // stat follows symbolic links, so a dangling link counts as absent, as does a path that may not
  // be searched.
  struct stat info{};
  return ::stat(path(absolute).c_str(), &info) == 0;
}

bool Host::onSearchPath(std::string_view name) const { return util::LookPath(name, searchPath).has_value(); }

std::optional<std::string> Host::read(std::string_view absolute) const {
  std::ifstream in(path(absolute), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the fail bit of the output stream, not the bad bit of the input, so it
  // yields an empty string rather than nothing.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool isSystemd(const Host& host) {
  if (host.exists("/run/systemd/system")) return true;
  if (!host.onSearchPath("systemctl")) return false;
  if (!host.exists("/proc/1/comm")) return false;
  auto comm = host.read("/proc/1/comm");
  // The kernel ends comm with a line break, which would spoil the comparison if it were not
  // trimmed.
  return comm && trim(*comm, " \r\n") == "systemd";
}

bool isUpstart(const Host& host) {
  if (host.exists("/sbin/upstart-udev-bridge")) return true;
  if (!host.exists("/sbin/initctl")) return false;
  // The bridge file settles the answer without starting a process; initctl is run just when that
  // file is missing, and a failed run counts as no.
  CommandResult version = runCommand(host.path("/sbin/initctl"), true, {"--version"});
  return !version.error && version.output.find("initctl (upstart") != std::string::npos;
}

bool isOpenRC(const Host& host) {
  if (host.onSearchPath("openrc-init")) return true;
  auto inittab = host.read("/etc/inittab");
  return inittab && anyLineHoldsInOrder(*inittab, {"::sysinit:", "openrc", "sysinit"});
}

bool isRCS(const Host& host) {
  if (!host.exists("/etc/init.d/rcS")) return false;
  // A host with a "service" command is left to other probes even though it has an rcS script.
  if (host.onSearchPath("service")) return false;
  auto inittab = host.read("/etc/inittab");
  return inittab && anyLineHoldsInOrder(*inittab, {"::sysinit:", "rcS"});
}

bool isProcd(const Host& host) { return host.onSearchPath("procd"); }

Result<bool> isInContainer(const std::string& cgroupPath) {
  std::ifstream in(cgroupPath);
  if (!in) return fail("open {}: {}", cgroupPath, std::strerror(errno));
  constexpr int maxLines = 6;
  constexpr size_t maxLineLength = 64 * 1024;
  std::string line;
  for (int examined = 0; examined < maxLines && std::getline(in, line); ++examined) {
    if (line.size() > maxLineLength) return fail("reading {}: token too long", cgroupPath);
    if (line.find("docker") != std::string::npos || line.find("lxc") != std::string::npos) return true;
  }
  // getline also stops at the end of the file, so the bad bit is what separates a read error from
  // a short file without a match.
  if (in.bad()) return fail("reading {}: {}", cgroupPath, std::strerror(errno));
  return false;
}

Result<std::string> binaryName(pid_t pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  std::ifstream in(path);
  if (!in) return fail("open {}: {}", path, std::strerror(errno));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t open = stat.find('(');
  size_t close = open == std::string::npos ? std::string::npos : stat.find(')', open + 1);
  if (close == std::string::npos) return fail("no command name in {}", path);
  // For "1234 (bash) S 1" the parentheses are at 5 and 10, so four characters from 6 give "bash".
  return stat.substr(open + 1, close - open - 1);
}

Result<bool> isInteractive() {
  auto container = isInContainer("/proc/1/cgroup");
  if (!container) return std::unexpected(container.error());
  // A container counts as interactive before the parent is looked at, since its main process may
  // well have parent 0 or 1.
  if (*container) return true;
  pid_t parent = ::getppid();
  if (parent == 1) return false;
  auto name = binaryName(parent);
  // A systemd user manager has a process ID other than 1, hence the test by name. A parent whose
  // name cannot be read gives "" and counts as interactive.
  return name.value_or("") != "systemd";
}

std::optional<std::array<int, 3>> parseVersion(std::string_view text) {
  std::array<int, 3> version{0, 0, 0};
  size_t index = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    int number = 0;
    auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    // Each part must be consumed whole: "4rc1" stops at the r, "1." leaves an empty last part, and
    // a number too large for int sets ec, so all three give nothing.
    if (part.empty() || ec != std::errc() || stop != part.data() + part.size()) return std::nullopt;
    // More than three parts never come from the callers; the extra ones are not kept.
    if (index < version.size()) version[index] = number;
    ++index;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return version;
}

}  // namespace quorvel::service
