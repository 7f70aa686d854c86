/*
 * Serves /api/session: GET reports the login state, POST logs in and DELETE logs out. No table of
 * sessions is kept here; the state travels in the cookie that exchange.sessions reads and writes.
 * verify is the check of that cookie, and it treats a null exchange.sessions as not logged in.
 */
#include <openssl/crypto.h>

#include "web/api.hpp"
#include "web/json_answer.hpp"
#include "web/request_body.hpp"
#include "web/session.hpp"

namespace quorvel::web {
namespace {

// Same length and same bytes, in time independent of where they first differ.
bool passwordMatches(std::string_view given, std::string_view configured) {
  // The sizes must be compared first, because CRYPTO_memcmp reads given.size() bytes from both
  // buffers.
  return given.size() == configured.size() &&
         CRYPTO_memcmp(given.data(), configured.data(), given.size()) == 0;
}

void answerStatus(Exchange& exchange, const std::string& password) {
  bool requiresPassword = !password.empty();
  // With no password configured this is false even if the request carries a valid session.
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

void login(Exchange& exchange, const std::string& password) {
  auto given = decodeStringMember(exchange.request, "password");
  // Only a body that cannot be decoded ends here. An empty body decodes to an empty string and is
  // answered "Incorrect password" below.
  if (!given) return answerError(exchange, http::status::unauthorized, "Missing password");
  // An empty configured password would let anybody in; it opens no session.
  if (password.empty() || !passwordMatches(*given, password)) {
    return answerError(exchange, http::status::unauthorized, "Incorrect password");
  }
  // A readable session keeps its other values; a refused cookie is replaced by a fresh session.
  Session session =
      exchange.sessions ? exchange.sessions->read(exchange.request).value_or(Session{}) : Session{};
  session.authenticated = true;
  if (exchange.sessions) {
    if (auto cookie = exchange.sessions->loginCookie(session)) {
      exchange.response.headers.insert(http::field::set_cookie, *cookie);
    }
  }
  exchange.response.status = http::status::no_content;
}

void logout(Exchange& exchange) {
  if (exchange.sessions && exchange.sessions->read(exchange.request)) {
    exchange.response.headers.insert(http::field::set_cookie, SessionStore::deletionCookie());
  }
  exchange.response.status = http::status::no_content;
}

}  // namespace

bool verify(const Exchange& exchange) {
  if (exchange.sessions == nullptr) return false;
  auto session = exchange.sessions->read(exchange.request);
  // A request without a cookie still reads as a session, an empty one, so the flag has to be
  // tested too.
  return session && session->authenticated;
}

void addSessionRoutes(Router& router, const config::Config& config) {
  // The handlers capture this reference, so config must outlive the router.
  const std::string& password = config.Password;
  router.add(http::verb::get, "/api/session",
             [&password](Exchange& exchange) { answerStatus(exchange, password); });
  router.add(http::verb::post, "/api/session",
             [&password](Exchange& exchange) { login(exchange, password); });
  router.add(http::verb::delete_, "/api/session", logout);
}

}  // namespace quorvel::web
