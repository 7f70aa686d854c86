#pragma once
// The administration web server: the browser application and the JSON API on one TCP port.

#include "admin/restart.hpp"
#include "admin/warnings.hpp"
#include "config/config.hpp"
#include "util/error.hpp"
#include "wg/peer_administration.hpp"

namespace quorvel::admin {

// Serves the application on 0.0.0.0:config.Port until the listener fails; returns only with that
// error. With config.AutoSSL the port speaks TLS only, with a certificate for config.Host obtained
// from the ACME authority and kept in the "cert" folder of the program directory. `warnings` may
// grow while the server runs. `restarter`, when given, lets the page restart the server.
Status Serve(const config::Config& config, wg::PeerAdministration& peers, const Warnings& warnings,
             Restarter* restarter = nullptr);

}  // namespace quorvel::admin
