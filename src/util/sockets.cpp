/*
 * Sets up listening TCP sockets and accepts connections from them, reporting failures as error
 * codes.
 */
#include "util/sockets.hpp"

#include <boost/asio/ip/v6_only.hpp>

namespace quorvel::util {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

error_code Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code error = OpenCloseOnExec(acceptor, endpoint.protocol());
  if (error) return error;
  acceptor.non_blocking(true, error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  // Must come before bind, after which the setting can't be changed; a specific IPv6 address needs
  // no such opening to IPv4.
  if (!error && endpoint.address().is_v6() && endpoint.address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

error_code AcceptCloseOnExec(tcp::acceptor& acceptor, tcp::socket& socket) {
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return {errno, boost::system::system_category()};
  error_code error;
  error_code ignored;
  socket.assign(acceptor.local_endpoint(ignored).protocol(), fd, error);
  // A failed assign has not taken the descriptor, so it is still ours to close.
  if (error) ::close(fd);
  return error;
}

}  // namespace quorvel::util
