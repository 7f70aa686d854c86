#pragma once
// Many datagrams per system call on a connected UDP socket. Under load the relay moves bursts of
// packets in both directions, and one sendmmsg or recvmmsg for a burst costs far less than one
// send or receive per packet.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/error.hpp"

namespace quorvel::proxy {

// Datagrams moved by one system call at most.
constexpr std::size_t kDatagramBatch = 16;
// Largest datagram relayed in either direction; longer ones are cut.
constexpr std::size_t kDatagramSize = 1600;

// Datagrams gathered for one send. They point into memory the caller keeps until `sendTo` ends.
class OutgoingDatagrams {
 public:
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kDatagramBatch; }
  std::size_t size() const { return count_; }
  std::size_t bytes(std::size_t index) const { return parts_[index].iov_len; }
  void clear() { count_ = 0; }
  void add(std::span<const std::uint8_t> bytes);

  // Sends every gathered datagram in order on the connected socket `fd`, waiting for room in its
  // send buffer when it is full.
  Status sendTo(int fd);

 private:
  std::array<iovec, kDatagramBatch> parts_{};
  std::array<mmsghdr, kDatagramBatch> messages_{};
  std::size_t count_ = 0;
};

// Datagrams taken from a connected socket at once, each cut to kDatagramSize bytes. The memory is
// allocated once and reused for every receive.
class IncomingDatagrams {
 public:
  IncomingDatagrams();

  // Takes what is queued on `fd` without waiting: the number of datagrams (0 when none is there),
  // or the socket's error.
  Result<std::size_t> receiveFrom(int fd);
  std::span<const std::uint8_t> operator[](std::size_t index) const;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::array<iovec, kDatagramBatch> parts_{};
  std::array<mmsghdr, kDatagramBatch> messages_{};
};

}  // namespace quorvel::proxy
