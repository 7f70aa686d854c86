/*
 * Serves the login state, login and logout under one path, and holds the session helpers that
 * other routes share. A login passes the throttle, then the password, then the second factor, and
 * only then gets a session cookie. Request checks go through verify, which accepts either a named
 * token or an authenticated session. The session store is reached through the exchange's locals
 * and may be null, in which case the helpers do nothing or answer false.
 */
#include "util/log.hpp"
#include "admin/api/api.hpp"
#include "admin/auth/bearer_auth.hpp"
#include "http/json_answer.hpp"
#include "admin/auth/password.hpp"
#include "http/request_body.hpp"
#include "admin/auth/session.hpp"

namespace quorvel::admin {
namespace {

void answerStatus(Exchange& exchange, const std::string& password) {
  // With no password configured, the answer is false for both members, even for a caller whom
  // verify would accept.
  bool requiresPassword = !password.empty();
  bool authenticated = requiresPassword && verify(exchange);
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject()
        .Key("requiresPassword")
        .Bool(requiresPassword)
        .Key("authenticated")
        .Bool(authenticated)
        .EndObject();
  });
}

// Why the second factor refuses the login; nothing when it is off or the code is right. A file
// that cannot be read refuses every login: the factor may be on.
std::optional<std::string> secondFactorRefusal(const Request& request, SecondFactor& factor) {
  if (factor.unusable()) return "Two-factor login cannot be checked";
  if (!factor.enabled()) return std::nullopt;
  auto code = decodeStringMember(request, "code");
  // An absent and an empty code get the same answer, which differs from "Wrong code", so a first
  // attempt without a code is told that one is needed.
  if (!code || code->empty()) return "Code required";
  if (!factor.verify(*code, std::chrono::system_clock::now())) return "Wrong code";
  return std::nullopt;
}

void refuseLogin(Exchange& exchange, std::string_view why) {
  // The address, never the password tried.
  log::warn("login from {} failed: {}", exchange.request.remote.to_string(), why);
  answerError(exchange, http::status::unauthorized, why);
}

void login(Exchange& exchange, const std::string& password, LoginThrottle& throttle,
           SecondFactor& factor) {
  const Request& request = exchange.request;
  // Asked before the body is decoded, so a throttled address learns nothing about the password it
  // sent.
  if (answerIfThrottled(exchange, throttle, "Too many failed logins, try again later")) return;
  auto given = decodeStringMember(request, "password");
  if (!given) return refuseLogin(exchange, "Missing password");
  // An empty configured password would let anybody in; it opens no session.
  if (password.empty() || !passwordMatches(*given, password))
    return refuseLogin(exchange, "Incorrect password");
  // Checked only after the password matched, so totpRequired is sent to nobody who has not given
  // the right password.
  if (auto refused = secondFactorRefusal(request, factor)) {
    log::warn("login from {} failed: {}", request.remote.to_string(), *refused);
    return answerJson(exchange, http::status::unauthorized, [&](JsonWriter& json) {
      json.BeginObject().Key("error").String(*refused).Key("totpRequired").Bool(true).EndObject();
    });
  }
  // Reported only when both factors have passed. A right password with a wrong code must not count
  // as a success, or codes could be tried without the throttle holding.
  throttle.succeeded(request.remote);
  openSession(exchange);
  exchange.response.status = http::status::no_content;
}

// Answers 204 with or without a session, so logging out twice is no error.
void logout(Exchange& exchange) {
  const Request& request = exchange.request;
  auto session = locals(exchange).sessions ? locals(exchange).sessions->read(request) : std::nullopt;
  if (session) {
    // Only a logged-in browser ends the sessions, or anybody could log the administrator out.
    if (session->authenticated) locals(exchange).sessions->revokeAll();
    // The cookie is dropped for an unauthenticated session too; only the revoking above depends on
    // being logged in.
    exchange.response.headers.insert(http::field::set_cookie,
                                     SessionStore::deletionCookie(request.tls));
  }
  exchange.response.status = http::status::no_content;
}

}  // namespace

// Checks no credentials itself: callers must have done so first. A session the request already
// carries is kept and marked authenticated; otherwise a new one is started.
void openSession(Exchange& exchange) {
  if (locals(exchange).sessions == nullptr) return;
  Session session = locals(exchange).sessions->read(exchange.request).value_or(Session{});
  session.authenticated = true;
  if (auto cookie = locals(exchange).sessions->loginCookie(session, exchange.request.tls)) {
    exchange.response.headers.insert(http::field::set_cookie, *cookie);
  }
}

void endOtherSessions(Exchange& exchange) {
  if (locals(exchange).sessions == nullptr) return;
  // Revoking has to come first. In the other order, the session just opened for this browser would
  // end with the rest.
  locals(exchange).sessions->revokeAll();
  openSession(exchange);
}

// On true the 429 answer is already written and the caller must return at once. On false nothing
// in the response has been touched.
bool answerIfThrottled(Exchange& exchange, LoginThrottle& throttle, std::string_view text) {
  auto wait = throttle.begin(exchange.request.remote);
  if (!wait) return false;
  exchange.response.headers.set(http::field::retry_after, std::to_string(wait->count()));
  answerError(exchange, http::status::too_many_requests, text);
  return true;
}

bool verify(const Exchange& exchange) { return locals(exchange).tokenName || verifySession(exchange); }

bool verifySession(const Exchange& exchange) {
  // A request that carries a token is judged by the token alone.
  if (locals(exchange).sessions == nullptr || bearerToken(exchange.request)) return false;
  auto session = locals(exchange).sessions->read(exchange.request);
  return session && session->authenticated;
}

void addSessionRoutes(Router& router, const LiveSettings& settings, LoginThrottle& throttle,
                      SecondFactor& factor, WorkQueue& logins) {
  // The settings are captured by reference and the password is read at each request, so a changed
  // password applies without registering the routes again.
  router.add(http::verb::get, "/api/session",
             [&settings](Exchange& exchange) { answerStatus(exchange, settings.password()); });
  router.add(
      http::verb::post, "/api/session",
      [&settings, &throttle, &factor](Exchange& exchange) {
        login(exchange, settings.password(), throttle, factor);
      },
      &logins);
  router.add(http::verb::delete_, "/api/session", logout);
}

}  // namespace quorvel::admin
