// Client expiry: the route that sets it and the sweep that disables expired clients.

#include "admin/api/api.hpp"
#include "admin/auth/access.hpp"
#include "http/json_answer.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quorvel::admin {
namespace {

// {"expiresAt": null} clears the expiry, {"expiresAt": "RFC 3339 time"} sets it.
ApiResult<std::optional<util::TimePoint>> decodeExpiry(const Request& request) {
  // A prefix test, so a value with parameters such as "application/json; charset=utf-8" passes
  // too.
  auto contentType = headerValue(request.headers, http::field::content_type);
  if (!contentType.starts_with("application/json"))
    return refuse(http::status::bad_request, "Expected a JSON body");
  auto body = util::json::Parse(request.body, 2);
  if (!body || !body->is_object() || !body->contains("expiresAt"))
    return refuse(http::status::bad_request, "Missing expiresAt");
  const auto& value = (*body)["expiresAt"];
  // The result nests two layers: an error means the body was refused, while a success holding an
  // empty optional means "clear the expiry". The type is spelled out so that null becomes a
  // success.
  if (value.is_null()) return std::optional<util::TimePoint>();
  if (!value.is_string()) return refuse(http::status::bad_request, "expiresAt must be a time or null");
  auto time = util::ParseRfc3339(value.get<std::string>());
  if (!time) {
    return refuse(http::status::bad_request,
                  "expiresAt must be an RFC 3339 time such as 2027-01-31T00:00:00Z");
  }
  // Only the format has been checked by now. A time already past is accepted here and passed on
  // like any other.
  return std::optional<util::TimePoint>(*time);
}

void setExpiry(Exchange& exchange, wg::PeerAdministration& peers) {
  auto expiry = decodeExpiry(exchange.request);
  if (!expiry) return answerApiFailure(exchange, expiry.error());
  // This result is nested as well: an error is a failure to do the work and becomes 500, while a
  // false value means no client has that id and becomes 404.
  auto found = peers.SetPeerExpiry(std::string(exchange.param("clientId")), *expiry);
  if (!found) {
    return answerError(exchange, http::status::internal_server_error, found.error().what());
  }
  if (!*found) return answerError(exchange, http::status::not_found, "Client not found");
  // Reached only once the expiry is set, so refused requests name no audit target. A cleared
  // expiry reads "<id> until never".
  locals(exchange).auditTarget = fmt::format("{} until {}", exchange.param("clientId"),
                                     *expiry ? util::FormatRfc3339(**expiry) : "never");
  exchange.response.status = http::status::no_content;
}

}  // namespace

void addExpiryRoutes(Router& router, wg::PeerAdministration& peers) {
  router.add(http::verb::put, "/api/wireguard/client/:clientId/expiry",
             forAdministrator([&peers](Exchange& exchange) { setExpiry(exchange, peers); }));
}

// One reading of the clock both selects the expired clients and stamps their audit entries, so
// entries from one sweep carry the same time. When the sweep fails, it is logged and nothing is
// audited.
void disableExpiredClients(wg::PeerAdministration& peers, AuditLog& audit) {
  auto now = std::chrono::system_clock::now();
  auto disabled = peers.DisableExpired(now);
  if (!disabled) return log::error("failed to disable expired clients: {}", disabled.error());
  for (const wg::Peer& peer : *disabled) {
    log::info("client {} ({}) expired and is disabled", peer.Name, peer.Id);
    audit.record({now, "system", "client.expire", fmt::format("{} ({})", peer.Name, peer.Id), ""});
  }
}

}  // namespace quorvel::admin
