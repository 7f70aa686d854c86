#pragma once
// The Linux TUN device behind engine::Tun.

#include <atomic>
#include <mutex>
#include <string>

#include "engine/engine.hpp"

namespace quorvel::engine {

class TunDevice final : public Tun {
 public:
  TunDevice(int fd, std::string name, int mtu, bool vnetHeader) : fd_(fd), name_(std::move(name)), mtu_(mtu), vnetHeader_(vnetHeader) {}
  ~TunDevice() override;

  const std::string& Name() const override { return name_; }
  int Mtu() const override;
  Status Close() override;

  int fd() const { return fd_.load(); }
  // Whether every read and write carries a virtio-net header (the kernel then hands us TCP and
  // UDP super-packets and takes coalesced ones back).
  bool vnetHeader() const { return vnetHeader_; }

 private:
  std::atomic<int> fd_;
  std::string name_;
  int mtu_;
  bool vnetHeader_;
  std::mutex closeMutex_;
};

}  // namespace quorvel::engine
