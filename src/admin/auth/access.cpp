/*
 * Wraps a route's handler in a login check that is repeated for every request and answers in the
 * handler's place when it fails.
 */
#include "admin/auth/access.hpp"

#include "admin/api/api.hpp"
#include "http/json_answer.hpp"

namespace quorvel::admin {

Handler forAdministrator(Handler handler) {
  return [handler = std::move(handler)](Exchange& exchange) {
    if (!verify(exchange)) return answerError(exchange, http::status::unauthorized, "Not logged in");
    handler(exchange);
  };
}

Handler forSessionOnly(Handler handler) {
  return [handler = std::move(handler)](Exchange& exchange) {
    // Comes before the session check, so a request recognised by its token gets 403, not 401.
    if (locals(exchange).tokenName) {
      return answerError(exchange, http::status::forbidden, "Not allowed with an API token");
    }
    if (!verifySession(exchange))
      return answerError(exchange, http::status::unauthorized, "Not logged in");
    handler(exchange);
  };
}

}  // namespace quorvel::admin
