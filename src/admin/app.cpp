/*
 * Joins the stores, the routes and the middleware into one application and runs requests through
 * it. The constructor fills the router and builds two chains of the same stages, one ending in the
 * router, the other in a 503. handle() asks the router for the route's queue: without one the
 * chain runs on the calling thread, with one on a queue's thread, and a full queue leads to the
 * busy chain. Beside the requests, keepHouse does the periodic work on the same stores.
 */
#include "admin/app.hpp"

#include "admin/api/api.hpp"
#include "admin/auth/bearer_auth.hpp"
#include "admin/metrics.hpp"
#include "admin/stages.hpp"
#include "admin/stored_file.hpp"
#include "admin/www_tree.hpp"
#include "http/json_answer.hpp"
#include "http/static_files.hpp"
#include "util/log.hpp"
#include "util/program_directory.hpp"

namespace quorvel::admin {
namespace {

// Often enough that a client is disabled within a minute of its expiry.
constexpr auto housekeepingInterval = std::chrono::seconds(15);

// References, so that both chains work on the same sessions, tokens, throttle and cache.
struct Stages {
  SessionStore& sessions;
  GzipCache& gzipCache;
  ApiTokens& tokens;
  LoginThrottle& throttle;
};

// Reads from the outside in: the headers are outermost, so answers made by the fault trap or a
// refusal carry them too. The token stage wraps the session stage, and both lie inside the
// cross-site check.
Handler stagesAround(Handler inner, const Stages& stages) {
  return securityHeaders(faultTrap(compression(
      crossSiteRefusal(tokenStage(sessionStage(std::move(inner), stages.sessions), stages.tokens,
                                  stages.throttle)),
      stages.gzipCache)));
}

Handler assetHandler() {
  // Shared, so that copies of the handler use one StaticFiles.
  auto files = std::make_shared<const StaticFiles>(embeddedWww());
  return [files](Exchange& exchange) { files->serve(exchange); };
}

void answerBusy(Exchange& exchange) {
  exchange.response.headers.set(http::field::retry_after, "1");
  answerError(exchange, http::status::service_unavailable, "Server busy, try again");
}

}  // namespace

App::App(const config::Config& config, wg::PeerAdministration& peers, const Warnings& warnings,
         std::string signingKey, Restarter* restarter)
    : settings_(config),
      peers_(peers),
      sessions_(std::move(signingKey)),
      tokens_(confFilePath("tokens.json")),
      links_(confFilePath("links.json")),
      secondFactor_(confFilePath("totp.json")),
      audit_(util::ProgramDirectory() + "audit.log"),
      housekeeping_(housekeepingInterval, [this] { keepHouse(); }) {
  // Set before the first route is added, so that none is registered without the audit wrapper.
  router_.decorateWith(auditChanges(audit_));
  router_.add(http::verb::get, "/*", assetHandler());
  addSettingsRoutes(router_, settings_);
  addSessionRoutes(router_, settings_, loginThrottle_, secondFactor_, logins_);
  addSettingsEditRoutes(router_, settings_, loginThrottle_, logins_, restarter);
  // The client and expiry routes added up to runOn(nullptr) get this queue; later ones are given
  // theirs as an argument.
  router_.runOn(&operations_);
  addClientRoutes(router_, peers, links_);
  addExpiryRoutes(router_, peers);
  router_.runOn(nullptr);
  addWarningRoutes(router_, warnings);
  addTokenRoutes(router_, tokens_, operations_);
  addAuditRoutes(router_, audit_);
  addSecondFactorRoutes(router_, secondFactor_, codeThrottle_, settings_.running().Host, operations_);
  addLinkRoutes(router_, peers, links_, audit_, operations_);
  addMetricsRoute(router_, peers, parseAllowedNetworks(config.MetricsAllow), operations_);
  addBackupRoutes(router_, peers, settings_, operations_);

  Stages stages{sessions_, gzipCache_, tokens_, loginThrottle_};
  chain_ = stagesAround([this](Exchange& exchange) { router_.route(exchange); }, stages);
  busyChain_ = stagesAround(answerBusy, stages);
}

// Judges by the head alone, before any body is read. A bearer token decides by itself: if it is
// invalid, a valid session cookie does not help.
bool App::acceptsLargeBody(const Request& head) const {
  if (!isLargeBodyRoute(head)) return false;
  if (auto token = bearerToken(head)) return tokens_.isValid(*token);
  auto session = sessions_.read(head);
  return session && session->authenticated;
}

// Each step logs its own failure and lets the next one run. Use times are saved here because
// authenticate() only notes them in memory.
void App::keepHouse() {
  disableExpiredClients(peers_, audit_);
  if (auto saved = tokens_.saveUseTimes(); !saved)
    log::error("failed to write the API tokens' use times: {}", saved.error());
  if (auto pruned = links_.prune(std::chrono::system_clock::now()); !pruned)
    log::error("failed to forget spent links: {}", pruned.error());
}

Response App::run(const Request& request, const Handler& chain) const {
  Exchange exchange(request);
  chain(exchange);
  return std::move(exchange.response);
}

void App::handle(Request request, Answer answer, Cancelled cancelled) const {
  WorkQueue* queue = router_.workQueueFor(request);
  if (queue == nullptr) return answer(run(request, chain_));
  // Shared, because the request is needed by the queued job or, if the queue refuses it, by the
  // busy answer below.
  auto shared = std::make_shared<const Request>(std::move(request));
  bool queued = queue->tryPost([this, shared, answer, cancelled] {
    // Looked at once, when the job starts; a request already running is finished.
    if (cancelled && cancelled->load()) return answer(Response{});
    answer(run(*shared, chain_));
  });
  if (!queued) answer(run(*shared, busyChain_));
}

}  // namespace quorvel::admin
