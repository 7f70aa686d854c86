#include "wg/forwarding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "wg/errno_text.hpp"

namespace quorvel::wg {

Result<bool> setIPForwarding(const std::string& path, bool on) {
  const char wanted = on ? '1' : '0';
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path, errnoText(errno));
  char first = 0;
  ssize_t n = read(fd, &first, 1);
  int readError = errno;
  close(fd);
  if (n < 0) return fail("read {}: {}", path, errnoText(readError));
  if (n == 1 && first == wanted) return false;

  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open {}: {}", path, errnoText(errno));
  ssize_t written = write(fd, &wanted, 1);
  int writeError = errno;
  if (close(fd) != 0 && written == 1) return fail("close {}: {}", path, errnoText(errno));
  if (written != 1) return fail("write {}: {}", path, errnoText(writeError));
  return true;
}

}  // namespace quorvel::wg
