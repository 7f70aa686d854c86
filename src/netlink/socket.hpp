#pragma once
// One netlink socket, closed with its owner. It sends one request at a time and reads the answer
// up to the kernel's acknowledgement or the end of a dump; an error acknowledgement becomes an
// Error with the kernel's errno text (see netlink/error.hpp).

#include <cstdint>
#include <functional>
#include <memory>

#include "netlink/message.hpp"
#include "util/error.hpp"

namespace quorvel::netlink {

// Called for every answer message that is neither an acknowledgement nor the end of a dump.
using MessageVisitor = std::function<Status(const nlmsghdr&)>;

class Socket {
 public:
  // Opens and binds a socket of NETLINK_ROUTE or NETLINK_GENERIC.
  static Result<Socket> open(int protocol);

  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  ~Socket();

  // Sends `request` with NLM_F_ACK and waits for the acknowledgement; answer messages that come
  // before it (a GET without dump, an echo) go to `visit` when given.
  Status request(Message& request, const MessageVisitor& visit = {});

  // Sends `request` with NLM_F_DUMP and gives every answer message to `visit`, in order, until the
  // end of the dump. An error `visit` returns stops the walk, but the rest of the dump is still
  // read, so the socket can take the next request.
  Status dump(Message& request, const MessageVisitor& visit);

 private:
  explicit Socket(mnl_socket* socket);
  Status exchange(Message& request, const MessageVisitor& visit);

  mnl_socket* socket_ = nullptr;
  uint32_t portId_ = 0;
  uint32_t sequence_ = 0;
};

}  // namespace quorvel::netlink
