#pragma once
// The API's routes, registered by the application in the order of the route table.

#include "config/config.hpp"
#include "web/router.hpp"
#include "wg/peer_operations.hpp"

namespace quorvel::web {

// GET /api/version, /api/lang, /api/ui-traffic-stats, /api/ui-chart-type: values of the
// configuration loaded at start, no login needed.
void addSettingsRoutes(Router& router, const config::Config& config);

// GET, POST and DELETE /api/session: login status, login, logout.
void addSessionRoutes(Router& router, const config::Config& config);

// /api/wireguard/client...: the client operations, for a logged-in browser only.
void addClientRoutes(Router& router, wg::PeerOperations& peers);

// Whether the request carries a valid session cookie of a logged-in browser.
bool verify(const Exchange& exchange);

}  // namespace quorvel::web
