/*
 * Builds the handler chain once and runs each request through it: faultTrap outermost, then
 * compression, then the session stage, then the router.
 */
#include "web/app.hpp"

#include "web/api.hpp"
#include "web/static_files.hpp"

namespace quorvel::web {

App::App(const config::Config& config, wg::PeerOperations& peers, std::string signingKey)
    : config_(config), sessions_(std::move(signingKey)) {
  router_.add(http::verb::get, "/*", assetHandler());
  addSettingsRoutes(router_, config_);
  addSessionRoutes(router_, config_);
  addClientRoutes(router_, peers);

  // Captures `this`, so the App must stay at one address, which the deleted copy operations
  // ensure.
  Handler route = [this](Exchange& exchange) { router_.route(exchange); };
  chain_ = faultTrap(compression(sessionStage(std::move(route), sessions_), gzipCache_));
}

Response App::handle(const Request& request) const {
  Exchange exchange(request);
  chain_(exchange);
  return std::move(exchange.response);
}

}  // namespace quorvel::web
