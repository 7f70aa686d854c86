#include "netlink/socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "netlink/error.hpp"

namespace quorvel::netlink {

namespace {

// The kernel fills a dump batch up to the size of the reader's buffers, at most 32 KiB, so a
// buffer of that size always takes a batch whole.
constexpr size_t kReceiveBufferSize = 32768;

// The kernel answers at once; a receive that waits longer than this (it would be a kernel bug) is
// not waited out, because the WireGuard requests run under the interface lock.
constexpr timeval kReceiveLimit{5, 0};

// The errno an NLMSG_ERROR or NLMSG_DONE message carries (0 for a plain acknowledgement), or
// nullopt when the message is too short to hold it.
std::optional<int> carriedErrno(const nlmsghdr* message) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(int)) return std::nullopt;
  int code;
  std::memcpy(&code, mnl_nlmsg_get_payload(message), sizeof code);
  return -code;
}

}  // namespace

Result<Socket> Socket::open(int protocol) {
  mnl_socket* socket = mnl_socket_open2(protocol, SOCK_CLOEXEC);
  if (!socket) return fail("failed to open netlink socket: {}", errnoText(errno));
  Socket owner(socket);
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    return fail("failed to bind netlink socket: {}", errnoText(errno));
  }
  if (setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &kReceiveLimit, sizeof kReceiveLimit) != 0) {
    return fail("failed to set netlink receive limit: {}", errnoText(errno));
  }
  owner.portId_ = mnl_socket_get_portid(socket);
  owner.sequence_ = static_cast<uint32_t>(time(nullptr));
  return owner;
}

Socket::Socket(mnl_socket* socket) : socket_(socket) {}

Socket::Socket(Socket&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)),
      portId_(other.portId_),
      sequence_(other.sequence_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (socket_) mnl_socket_close(socket_);
    socket_ = std::exchange(other.socket_, nullptr);
    portId_ = other.portId_;
    sequence_ = other.sequence_;
  }
  return *this;
}

Socket::~Socket() {
  if (socket_) mnl_socket_close(socket_);
}

Status Socket::request(Message& request, const MessageVisitor& visit) {
  request.header()->nlmsg_flags |= NLM_F_ACK;
  return exchange(request, visit);
}

Status Socket::dump(Message& request, const MessageVisitor& visit) {
  request.header()->nlmsg_flags |= NLM_F_DUMP;
  return exchange(request, visit);
}

Status Socket::exchange(Message& request, const MessageVisitor& visit) {
  nlmsghdr* header = request.header();
  header->nlmsg_seq = ++sequence_;
  header->nlmsg_pid = 0;
  const auto bytes = request.bytes();
  if (mnl_socket_sendto(socket_, bytes.data(), bytes.size()) < 0) {
    return fail("failed to send netlink request: {}", errnoText(errno));
  }

  std::vector<uint8_t> buffer(kReceiveBufferSize);
  Status walk;  // the first error of `visit`; the answer is still read to its end
  for (;;) {
    const ssize_t received = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      return fail("failed to receive netlink answer: {}", errnoText(errno));
    }
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
    int remaining = static_cast<int>(received);
    for (; mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
      // Left-overs of an earlier, abandoned exchange, or messages for another socket.
      if (message->nlmsg_seq != header->nlmsg_seq || message->nlmsg_pid != portId_) continue;
      if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_DONE) {
        const auto code = carriedErrno(message);
        if (!code && message->nlmsg_type == NLMSG_ERROR) return fail("malformed netlink answer");
        if (code && *code != 0) return std::unexpected(errnoError(*code));
        return walk;
      }
      if (message->nlmsg_type == NLMSG_NOOP) continue;
      if (walk && visit) walk = visit(*message);
    }
    if (remaining != 0) return fail("malformed netlink answer");
  }
}

}  // namespace quorvel::netlink
