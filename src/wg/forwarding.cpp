/*
 * Reads a kernel switch before writing it, so that a value already in place costs no write and the
 * caller can tell a change from a no-op. The other functions choose the value or build a path.
 */
#include "wg/forwarding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "netlink/link.hpp"
#include "wg/errno_text.hpp"

namespace quorvel::wg {

Result<bool> setSysctlFlag(const std::string& path, char wanted, std::optional<char> onlyFrom) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path, errnoText(errno));
  char first = 0;
  ssize_t n = read(fd, &first, 1);
  // Kept at once, since close may overwrite errno.
  int readError = errno;
  close(fd);
  if (n < 0) return fail("read {}: {}", path, errnoText(readError));
  if (n == 1 && first == wanted) return false;
  // With wanted '2' and onlyFrom '1', a file that begins with '0', or an empty one, stays as it
  // is.
  if (onlyFrom && (n != 1 || first != *onlyFrom)) return false;

  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open {}: {}", path, errnoText(errno));
  ssize_t written = write(fd, &wanted, 1);
  int writeError = errno;
  // A close error is told when the write succeeded; otherwise the write's own error comes first.
  if (close(fd) != 0 && written == 1) return fail("close {}: {}", path, errnoText(errno));
  if (written != 1) return fail("write {}: {}", path, errnoText(writeError));
  return true;
}

Result<bool> setIPForwarding(const std::string& path, bool on) {
  return setSysctlFlag(path, on ? '1' : '0');
}

std::string ipv6ForwardingPath(std::string_view confPath) {
  return fmt::format("{}/all/forwarding", confPath);
}

Result<std::string> acceptRaPath(std::string_view confPath, std::string_view device) {
  if (!netlink::isInterfaceName(device)) return fail("invalid interface name \"{}\"", device);
  return fmt::format("{}/{}/accept_ra", confPath, device);
}

}  // namespace quorvel::wg
