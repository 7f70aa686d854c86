#pragma once
// The packet side of an engine: the Linux TUN device behind engine::Tun, and the port the data
// path reads and writes, which a test may fill with a stand-in.

#include <atomic>
#include <mutex>
#include <string>

#include "engine/engine.hpp"

namespace quorvel::engine {

// A non-blocking descriptor on which each read yields one IP packet and each write takes one,
// behind a virtio-net header when vnetHeader() says so. Close makes fd() return -1.
class TunPort : public Tun {
 public:
  virtual int fd() const = 0;
  // Whether every read and write carries a virtio-net header (the kernel then hands us TCP and
  // UDP super-packets and takes coalesced ones back).
  virtual bool vnetHeader() const = 0;
};

class TunDevice final : public TunPort {
 public:
  TunDevice(int fd, std::string name, int mtu, bool vnetHeader) : fd_(fd), name_(std::move(name)), mtu_(mtu), vnetHeader_(vnetHeader) {}
  ~TunDevice() override;

  const std::string& Name() const override { return name_; }
  // Asks the kernel: the MTU may be changed with `ip link` at any time.
  int Mtu() const override;
  Status Close() override;

  int fd() const override { return fd_.load(); }
  bool vnetHeader() const override { return vnetHeader_; }

 private:
  std::atomic<int> fd_;
  std::string name_;
  int mtu_;
  bool vnetHeader_;
  std::mutex closeMutex_;
};

}  // namespace quorvel::engine
