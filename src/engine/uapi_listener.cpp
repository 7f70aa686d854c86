// The control socket's file-system side: folder, stale-socket detection, owner-only mode.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine/detail/system_error.hpp"
#include "engine/engine.hpp"
#include "util/accept_retry.hpp"

namespace quorvel::engine {
namespace {

constexpr const char* kSocketFolder = "/var/run/wireguard";

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the copy below includes the
  // terminating zero.
  if (path.size() >= sizeof(address.sun_path)) return std::unexpected(Error("socket path too long: " + path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The identity of the file at `path`, or nothing when there is none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fileAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  // Device and inode together identify a file, so a different file later found at the same path
  // can be told apart.
  return std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino);
}

// True when some process accepts connections on the socket file at `path`.
bool someoneAnswers(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answered;
}

}  // namespace

UapiConnection& UapiConnection::operator=(UapiConnection&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken. The source is left with
    // -1, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UapiConnection::~UapiConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UapiListener::SocketPath(std::string_view interfaceName) {
  return std::string(kSocketFolder) + "/" + std::string(interfaceName) + ".sock";
}

Result<std::unique_ptr<UapiListener>> UapiListener::Open(std::string_view interfaceName) {
  // The name becomes part of a path, so a slash is refused: it would lead out of the socket
  // folder.
  if (interfaceName.empty() || interfaceName.find('/') != std::string_view::npos)
    return std::unexpected(Error("invalid interface name: " + std::string(interfaceName)));
  // A folder that already exists is fine and keeps its mode.
  if (::mkdir(kSocketFolder, 0755) != 0 && errno != EEXIST) return systemError("cannot create /var/run/wireguard", errno);

  std::string path = SocketPath(interfaceName);
  auto address = unixAddress(path);
  if (!address) return std::unexpected(address.error());

  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    // A file left by a process that has ended refuses the connection and is removed, since bind
    // fails on an existing path. One that answers belongs to a running listener and is left alone.
    if (someoneAnswers(*address)) return std::unexpected(Error("unix socket in use"));
    if (::unlink(path.c_str()) != 0) return systemError("cannot remove stale socket " + path, errno);
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("cannot create unix socket", errno);
  // The umask makes the file owner-only from its creation on, with no window for others.
  mode_t previous = ::umask(0077);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  // Saved at once, because the umask and close calls that follow come before it is reported.
  int bindErrno = errno;
  ::umask(previous);
  if (bound != 0) {
    ::close(fd);
    return systemError("cannot bind " + path, bindErrno);
  }
  // Taken right after bind, so that Close can later check that the file is still the one created
  // here.
  auto boundFile = fileAt(path);
  if (!boundFile || ::listen(fd, SOMAXCONN) != 0) {
    // When the file has already disappeared, listen was not called and errno says nothing about
    // it, so ENOENT is reported.
    auto failure = systemError("cannot listen on " + path, boundFile ? errno : ENOENT);
    ::close(fd);
    if (boundFile) ::unlink(path.c_str());
    return failure;
  }
  return std::unique_ptr<UapiListener>(new UapiListener(fd, std::move(path), *boundFile));
}

// The descriptor is closed here and not in Close, so its number cannot be reused while a thread is
// still in Accept. That thread must have returned before the listener is destroyed.
UapiListener::~UapiListener() {
  (void)Close();
  ::close(fd_);
}

// Blocks until a connection arrives, the listener is closed or accept fails for good. Passing
// failures are retried, some after a pause that is announced through onPause.
Result<UapiConnection> UapiListener::Accept(const std::function<void(const Error&)>& onPause) {
  util::AcceptBackoff backoff;
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UapiConnection(fd);
    const int code = errno;
    // Tested before the error is classified, because after Close the failure comes from the
    // shutdown and must not be retried.
    if (closed_) return std::unexpected(Error("use of closed network connection"));
    switch (util::ClassifyAcceptFailure(code)) {
      case util::AcceptFailure::Retry:
        continue;
      case util::AcceptFailure::BackOff: {
        if (onPause) onPause(Error(std::string("accept: ") + std::strerror(code), code));
        // Close shuts the socket down, which ends this wait at once.
        pollfd closedOrPending{fd_, POLLIN, 0};
        ::poll(&closedOrPending, 1, static_cast<int>(backoff.next().count()));
        continue;
      }
      case util::AcceptFailure::Fatal:
        return systemError("accept", code);
    }
  }
}

Status UapiListener::Close() {
  // The first call does the work; later ones, including the destructor's, return success at once.
  if (closed_.exchange(true)) return {};
  // shutdown wakes a thread blocked in accept; close alone would not.
  int result = ::shutdown(fd_, SHUT_RDWR);
  int shutdownErrno = errno;
  // If another listener has since replaced the file, the identities differ and its socket stays. A
  // missing file gives an empty value, which does not match either.
  if (fileAt(path_) == file_) ::unlink(path_.c_str());
  // ENOTCONN from shutdown is not counted as a failure to close.
  if (result != 0 && shutdownErrno != ENOTCONN) return systemError("close", shutdownErrno);
  return {};
}

}  // namespace quorvel::engine
