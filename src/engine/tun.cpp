/*
 * Creates a Linux TUN interface and manages its descriptor and MTU. CreateTun validates the
 * arguments, opens the device with offloads if it can, sets the MTU and hands the descriptor to a
 * TunDevice, whose Close or destructor releases it. The MTU goes through a short-lived socket,
 * because those requests are made on a socket, not on the TUN descriptor.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/detail/system_error.hpp"
#include "engine/detail/tun_device.hpp"

namespace quorvel::engine {
namespace {

Status setMtu(const std::string& name, int mtu) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return systemError("failed to set MTU of " + name, errno);
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  request.ifr_mtu = mtu;
  int result = ::ioctl(sock, SIOCSIFMTU, &request);
  // Saved before close, which may overwrite errno.
  int error = errno;
  ::close(sock);
  if (result != 0) return systemError("failed to set MTU of " + name, error);
  return {};
}

// Opens the device; with `offloads`, asks for the virtio-net header and TCP segmentation
// offload and fails (-1, errno set) when the kernel refuses them.
int openTun(const std::string& name, bool offloads, ifreq& request) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  std::memset(&request, 0, sizeof(request));
  // The name must be shorter than IFNAMSIZ, which CreateTun checks; the zeroed request then
  // supplies the terminator.
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
  bool ok = ::ioctl(fd, TUNSETIFF, &request) == 0;
  if (ok && offloads) ok = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  if (!ok) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// QUORVEL_ENGINE_OFFLOAD=0 turns the TUN offloads off, for kernels that advertise them and then
// misbehave.
bool offloadsWanted() {
  const char* setting = std::getenv("QUORVEL_ENGINE_OFFLOAD");
  return !(setting && std::strcmp(setting, "0") == 0);
}

}  // namespace

Result<std::shared_ptr<Tun>> CreateTun(std::string_view name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(Error("invalid interface name: " + std::string(name)));
  if (mtu < 576 || mtu > 65535) return std::unexpected(Error("invalid MTU: " + std::to_string(mtu)));
  ifreq request{};
  std::string wanted(name);
  bool offloads = offloadsWanted();
  // When offloads are refused, the device is opened afresh without them. openTun closes its
  // descriptor on failure, so nothing is left over from the first try.
  int fd = offloads ? openTun(wanted, true, request) : -1;
  if (fd < 0) {
    offloads = false;
    fd = openTun(wanted, false, request);
  }
  if (fd < 0) return systemError("failed to create TUN device " + wanted, errno);
  // The kernel writes back the name it chose: a request for "tun%d" may come back as "tun0".
  std::string actualName(request.ifr_name);
  if (auto status = setMtu(actualName, mtu); !status) {
    ::close(fd);
    return std::unexpected(status.error());
  }
  return std::make_shared<TunDevice>(fd, actualName, mtu, offloads);
}

TunDevice::~TunDevice() { (void)Close(); }

// Asks the kernel, since the MTU can be changed from outside, and falls back to the value given at
// creation.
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
  // The exchange takes the descriptor out once, so a second Close, such as the destructor's, finds
  // -1 and succeeds without closing anything.
  int fd = fd_.exchange(-1);
  if (fd < 0) return {};
  if (::close(fd) != 0) return systemError("failed to close TUN device " + name_, errno);
  return {};
}

}  // namespace quorvel::engine
