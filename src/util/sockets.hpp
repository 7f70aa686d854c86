#pragma once
// Sockets that are close-on-exec from the moment they exist. Asio 1.74 opens sockets with plain
// socket(2) and accepts with plain accept(2), so a program the server runs (iptables, a package
// manager) would otherwise inherit its listening ports and its clients' connections; setting the
// flag afterwards leaves a window in which another thread may start such a program.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel::util {

// Opens `socket` (any Asio socket or acceptor) for `protocol`, close-on-exec.
template <class Socket>
boost::system::error_code OpenCloseOnExec(Socket& socket, const typename Socket::protocol_type& protocol) {
  boost::system::error_code error;
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(protocol, fd, error);
  if (error) ::close(fd);
  return error;
}

// Opens `acceptor` close-on-exec and non-blocking (as AcceptCloseOnExec needs), binds it to
// `endpoint` with address reuse and listens. An IPv6 wildcard also takes IPv4 clients. On failure
// the acceptor is closed again.
boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                 const boost::asio::ip::tcp::endpoint& endpoint);

// Takes one pending connection of a listener opened by Listen into `socket`, close-on-exec, with
// `socket` on the executor it was made with. would_block when no connection is pending.
boost::system::error_code AcceptCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                                            boost::asio::ip::tcp::socket& socket);

}  // namespace quorvel::util
