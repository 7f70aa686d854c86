#include "admin/server.hpp"

#include <optional>
#include <system_error>

#include "admin/app.hpp"
#include "http/server.hpp"
#include "util/key.hpp"
#include "util/program_directory.hpp"

namespace quorvel::admin {

Status Serve(const config::Config& config, wg::PeerAdministration& peers, const Warnings& warnings,
             Restarter* restarter) {
  // The 44 characters of a fresh random key sign the session cookies of this run only.
  std::optional<const App> made;
  try {
    made.emplace(config, peers, warnings, util::GenerateKey(), restarter);
  } catch (const std::system_error& error) {
    // Its work queues and housekeeping run on threads of their own, made here.
    return failErrno(error.code().value(), "cannot start the web application's threads");
  }
  const App& app = *made;
  http::ServerOptions options;
  options.port = config.Port;
  options.limits.allowsLargeBody = [&app](const Request& head) {
    return app.acceptsLargeBody(head);
  };
  if (config.AutoSSL)
    options.acme = http::ServerOptions::Acme{.host = config.Host,
                                             .certificateCache = util::ProgramDirectory() + "cert"};
  // Half of the descriptors for the web port: the relay takes a quarter, the rest of the process
  // the remainder.
  options.descriptors = {.percent = 50, .descriptorsEach = 1};
  return http::Serve(options, app.responder());
}

}  // namespace quorvel::admin
