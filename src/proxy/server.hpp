#pragma once
// The relay's listener on io_contexts the caller runs: tests and Proxy::Start share it.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/proxy.hpp"
#include "util/accept_loop.hpp"
#include "util/connection_limiter.hpp"
#include "util/error.hpp"

namespace quorvel::proxy {

class Server {
 public:
  // The first context also holds the listener. Each connection stays on one context, picked in
  // turn, and is never touched by two threads at once: every context must be run by one thread.
  // Connections beyond `caps` (by default, what the descriptor limit leaves room for) are closed
  // as soon as they are accepted.
  Server(std::vector<boost::asio::io_context*> contexts, Proxy proxy,
         std::optional<util::ConnectionCaps> caps = std::nullopt);

  // Opens the listening socket on the relay's address and gives the address it is bound to.
  Result<boost::asio::ip::tcp::endpoint> listen();

  // Accepts clients until the listener fails, then calls `onFailure` with the failure.
  void serve(std::function<void(Error)> onFailure);

 private:
  std::vector<boost::asio::io_context*> contexts_;
  Proxy proxy_;
  boost::asio::ip::tcp::acceptor acceptor_;
  util::ConnectionCaps caps_;
  std::size_t next_ = 0;  // the context the last connection went to
  std::optional<util::AcceptLoop> accepting_;
};

}  // namespace quorvel::proxy
