/*
 * Takes a non-blocking flock on a file and ties it to an InstanceLock, whose destructor closes the
 * descriptor and thereby gives up the lock.
 */
#include "util/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "netlink/error.hpp"

namespace quorvel::util {

Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(const std::string& path) {
  // Close-on-exec: a child that outlived us (a package manager) must not keep the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open {}: {}", path, netlink::errnoText(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, so the error of flock is saved first.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    return fail("lock {}: {}", path, netlink::errnoText(error));
  }
  return InstanceLock(fd);
}

// The source is left at -1, so only one object closes the descriptor.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvel::util
