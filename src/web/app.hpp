#pragma once
// The whole web application behind any transport: middleware, route table, handlers.

#include <string>

#include "config/config.hpp"
#include "web/exchange.hpp"
#include "web/middleware.hpp"
#include "web/router.hpp"
#include "web/session.hpp"
#include "wg/peer_operations.hpp"

namespace quorvel::web {

class App {
 public:
  // `signingKey` signs the session cookies; a new one each start ends every older session.
  App(const config::Config& config, wg::PeerOperations& peers, std::string signingKey);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Thread-safe: requests are handled concurrently.
  Response handle(const Request& request) const;

 private:
  config::Config config_;
  SessionStore sessions_;
  GzipCache gzipCache_;
  Router router_;
  Handler chain_;
};

}  // namespace quorvel::web
