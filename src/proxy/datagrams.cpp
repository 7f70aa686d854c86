/*
 * Moves bursts of datagrams through fixed arrays in which message i points at part i. Sending
 * borrows the caller's bytes, while receiving overwrites slots the object owns.
 */
#include "proxy/datagrams.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace quorvel::proxy {

void OutgoingDatagrams::add(std::span<const std::uint8_t> bytes) {
  // The caller checks full() first, as count_ is not bounded here. iovec wants a mutable pointer,
  // though sending only reads.
  parts_[count_] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  messages_[count_] = {};
  messages_[count_].msg_hdr.msg_iov = &parts_[count_];
  messages_[count_].msg_hdr.msg_iovlen = 1;
  ++count_;
}

Status OutgoingDatagrams::sendTo(int fd) {
  std::size_t sent = 0;
  while (sent < count_) {
    const int result = ::sendmmsg(fd, &messages_[sent], static_cast<unsigned>(count_ - sent), MSG_DONTWAIT);
    if (result > 0) {
      // The kernel may take fewer than asked: after 5 of 16, the next call starts at messages_[5].
      sent += static_cast<std::size_t>(result);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("{}", std::strerror(errno));
    // A full send buffer on the loopback drains within moments; wait for it like a blocking send.
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, -1);
  }
  return {};
}

IncomingDatagrams::IncomingDatagrams()
    : bytes_(std::make_unique<std::uint8_t[]>(kDatagramBatch * kDatagramSize)) {
  for (std::size_t i = 0; i < kDatagramBatch; ++i) {
    // Slot 2 starts at byte 3200.
    parts_[i] = {bytes_.get() + i * kDatagramSize, kDatagramSize};
    // These pointers lead into this object's own arrays, so it must stay where it was built.
    messages_[i].msg_hdr.msg_iov = &parts_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
}

Result<std::size_t> IncomingDatagrams::receiveFrom(int fd) {
  for (;;) {
    const int result = ::recvmmsg(fd, messages_.data(), kDatagramBatch, MSG_DONTWAIT, nullptr);
    if (result >= 0) return static_cast<std::size_t>(result);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return fail("{}", std::strerror(errno));
  }
}

// The index must be below the last receiveFrom count, and the view lasts until the next receive.
std::span<const std::uint8_t> IncomingDatagrams::operator[](std::size_t index) const {
  // Without MSG_TRUNC, msg_len is what was copied: a longer datagram is already cut.
  return {bytes_.get() + index * kDatagramSize, messages_[index].msg_len};
}

}  // namespace quorvel::proxy
