#pragma once
// The relay's listener on an io_context the caller runs: tests and Proxy::Start share it.

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/proxy.hpp"
#include "util/error.hpp"

namespace quorvel::proxy {

class Server {
 public:
  Server(boost::asio::io_context& io, Proxy proxy);

  // Opens the listening socket on the relay's address and gives the address it is bound to.
  Result<boost::asio::ip::tcp::endpoint> listen();

  // Accepts clients until the listener fails, then calls `onFailure` with the failure.
  void serve(std::function<void(Error)> onFailure);

 private:
  boost::asio::io_context& io_;
  Proxy proxy_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quorvel::proxy
