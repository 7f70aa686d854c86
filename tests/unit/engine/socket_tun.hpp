#pragma once
// A TUN stand-in over a socketpair: the engine reads and writes one end as it would a TUN
// device, the test the other, one IP packet a message (behind a virtio-net header when asked).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/detail/offload.hpp"
#include "engine/detail/tun_device.hpp"

namespace quorvel::engine {

class SocketTun final : public TunPort {
 public:
  SocketTun(std::string name, int mtu, bool vnetHeader) : name_(std::move(name)), mtu_(mtu), vnetHeader_(vnetHeader) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    engineFd_ = fds[0];
    testFd_ = fds[1];
    // Room for bursts, as a TUN device's queue has.
    for (int fd : fds) {
      int size = 4 << 20;
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
  }
  ~SocketTun() override {
    (void)Close();
    ::close(testFd_);
  }

  const std::string& Name() const override { return name_; }
  int Mtu() const override { return mtu_; }
  Status Close() override {
    int fd = engineFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    return {};
  }
  int fd() const override { return engineFd_.load(); }
  bool vnetHeader() const override { return vnetHeader_; }

  // The test's side. False when the engine's queue is full (a TUN device drops then too).
  bool inject(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> message(vnetHeader_ ? sizeof(VirtioNetHeader) : 0, 0);
    message.insert(message.end(), packet.begin(), packet.end());
    return injectMessage(message);
  }
  // One read of the device as it is, virtio-net header included when there is one.
  bool injectMessage(const std::vector<uint8_t>& message) {
    return ::send(testFd_, message.data(), message.size(), MSG_DONTWAIT) == static_cast<ssize_t>(message.size());
  }
  // The next packet the engine wrote, waiting up to `milliseconds`.
  std::optional<std::vector<uint8_t>> receive(int milliseconds) {
    pollfd readable{testFd_, POLLIN, 0};
    if (::poll(&readable, 1, milliseconds) <= 0) return std::nullopt;
    thread_local std::vector<uint8_t> buffer(65536 + sizeof(VirtioNetHeader));
    ssize_t n = ::recv(testFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    size_t skip = vnetHeader_ ? sizeof(VirtioNetHeader) : 0;
    if (n < static_cast<ssize_t>(skip)) return std::nullopt;
    return std::vector<uint8_t>(buffer.begin() + static_cast<ssize_t>(skip), buffer.begin() + n);
  }
  // Throws away what the engine wrote so far.
  void drain() {
    while (receive(0)) {
    }
  }

 private:
  std::string name_;
  int mtu_;
  bool vnetHeader_;
  std::atomic<int> engineFd_;
  int testFd_;
};

}  // namespace quorvel::engine
