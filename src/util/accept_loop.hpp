#pragma once
// The accept loop of every TCP listener of the process (the web port, the relay). Each accepted
// socket is close-on-exec; a connection beyond the listener's caps is closed right after accept,
// before anything is read or allocated for it; running out of descriptors or memory is waited out
// with growing pauses, logged at most once per 10 s; only a failure of the listener itself ends
// the loop.

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/accept_retry.hpp"
#include "util/connection_limiter.hpp"
#include "util/log.hpp"

namespace quorvel::util {

class AcceptLoop {
 public:
  struct Handlers {
    // The executor the next connection's socket is made on (a strand, an io_context in turn).
    std::function<boost::asio::any_io_executor()> executorForNext;
    // Serves an admitted connection; it holds its place under the caps until `place` is gone.
    std::function<void(boost::asio::ip::tcp::socket, ConnectionLimiter::Ticket place)> serve;
    // The listener failed; the loop has ended.
    std::function<void(const boost::system::error_code&)> failed;
  };

  // `acceptor` is a listener opened by Listen (util/sockets.hpp); it and this loop must outlive
  // every handler of the acceptor's executor. `name` starts the log lines ("web server").
  AcceptLoop(std::string name, boost::asio::ip::tcp::acceptor& acceptor, ConnectionCaps caps, Handlers handlers);

  void start();

 private:
  void waitForClient();
  void acceptPending();
  void admit(boost::asio::ip::tcp::socket socket);

  std::string name_;
  boost::asio::ip::tcp::acceptor& acceptor_;
  ConnectionLimiter limiter_;
  Handlers handlers_;
  boost::asio::steady_timer pause_;
  AcceptBackoff backoff_;
  log::RateLimitedLine paused_{log::Level::Error};
  log::RateLimitedLine refused_{log::Level::Warn};
};

}  // namespace quorvel::util
