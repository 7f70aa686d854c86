/*
 * Sorts requests by their Authorization header before the next handler runs. A request with no
 * Bearer token passes on untouched; one with a token must first clear the throttle and then match
 * a stored token, whose name is left in the request locals. Either refusal is answered here and
 * next is not called.
 */
#include "admin/auth/bearer_auth.hpp"

#include <strings.h>

#include "admin/request_locals.hpp"
#include "http/json_answer.hpp"
#include "util/log.hpp"

namespace quorvel::admin {

std::optional<std::string_view> bearerToken(const Request& request) {
  auto value = headerValue(request.headers, http::field::authorization);
  constexpr std::string_view scheme = "bearer ";
  // The scheme followed by spaces alone yields an empty token, not nullopt, so such a request is
  // judged rather than passed on.
  if (value.size() < scheme.size() || ::strncasecmp(value.data(), scheme.data(), scheme.size()) != 0)
    return std::nullopt;
  value.remove_prefix(scheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return value;
}

Handler tokenStage(Handler next, ApiTokens& tokens, LoginThrottle& throttle) {
  // Both references are captured, so tokens and throttle must outlive the handler.
  return [next = std::move(next), &tokens, &throttle](Exchange& exchange) {
    auto token = bearerToken(exchange.request);
    if (!token) return next(exchange);
    const auto& remote = exchange.request.remote;
    if (auto wait = throttle.waitFor(remote)) {
      exchange.response.headers.set(http::field::retry_after, std::to_string(wait->count()));
      return answerError(exchange, http::status::too_many_requests,
                         "Too many failed logins, try again later");
    }
    locals(exchange).tokenName = tokens.authenticate(*token, std::chrono::system_clock::now());
    if (!locals(exchange).tokenName) {
      (void)throttle.begin(remote);  // counted as a failure; never "succeeded"
      log::warn("API token from {} refused", remote.to_string());
      return answerError(exchange, http::status::unauthorized, "Invalid token");
    }
    next(exchange);
  };
}

}  // namespace quorvel::admin
