#pragma once
// The relay's listener on io_contexts the caller runs: tests and Proxy::Start share it.

#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/proxy.hpp"
#include "util/error.hpp"

namespace quorvel::proxy {

class Server {
 public:
  // The first context also holds the listener. Each connection stays on one context, picked in
  // turn, and is never touched by two threads at once: every context must be run by one thread.
  Server(std::vector<boost::asio::io_context*> contexts, Proxy proxy);

  // Opens the listening socket on the relay's address and gives the address it is bound to.
  Result<boost::asio::ip::tcp::endpoint> listen();

  // Accepts clients until the listener fails, then calls `onFailure` with the failure.
  void serve(std::function<void(Error)> onFailure);

 private:
  std::vector<boost::asio::io_context*> contexts_;
  Proxy proxy_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quorvel::proxy
