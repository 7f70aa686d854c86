#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/detail/tun_device.hpp"

namespace quorvel::engine {
namespace {

std::unexpected<Error> systemError(const std::string& what, int error) {
  return std::unexpected(Error(what + ": " + std::strerror(error)));
}

Status setMtu(const std::string& name, int mtu) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return systemError("failed to set MTU of " + name, errno);
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  request.ifr_mtu = mtu;
  int result = ::ioctl(sock, SIOCSIFMTU, &request);
  int error = errno;
  ::close(sock);
  if (result != 0) return systemError("failed to set MTU of " + name, error);
  return {};
}

}  // namespace

Result<std::shared_ptr<Tun>> CreateTun(std::string_view name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(Error("invalid interface name: " + std::string(name)));
  if (mtu < 576 || mtu > 65535) return std::unexpected(Error("invalid MTU: " + std::to_string(mtu)));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return systemError("failed to open /dev/net/tun", errno);

  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    int error = errno;
    ::close(fd);
    return systemError("failed to create TUN device " + std::string(name), error);
  }
  std::string actualName(request.ifr_name);
  if (auto status = setMtu(actualName, mtu); !status) {
    ::close(fd);
    return std::unexpected(status.error());
  }
  return std::make_shared<TunDevice>(fd, actualName, mtu, false);
}

TunDevice::~TunDevice() { (void)Close(); }

int TunDevice::Mtu() const {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return mtu_;
  ifreq request{};
  std::memcpy(request.ifr_name, name_.c_str(), name_.size());
  int mtu = ::ioctl(sock, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : mtu_;
  ::close(sock);
  return mtu;
}

Status TunDevice::Close() {
  std::lock_guard lock(closeMutex_);
  int fd = fd_.exchange(-1);
  if (fd < 0) return {};
  if (::close(fd) != 0) return systemError("failed to close TUN device " + name_, errno);
  return {};
}

}  // namespace quorvel::engine
