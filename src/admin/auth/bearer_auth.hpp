#pragma once
// API tokens on requests: "Authorization: Bearer TOKEN". A request that carries one is judged by
// the token alone, never by a cookie as well; browsers never attach such a header to a request
// another site makes, so it needs no Origin check either.

#include <optional>
#include <string_view>

#include "admin/auth/api_tokens.hpp"
#include "admin/auth/login_throttle.hpp"
#include "admin/http_names.hpp"

namespace quorvel::admin {

// The token of a Bearer Authorization header (scheme in any letter case); nothing without one.
std::optional<std::string_view> bearerToken(const Request& request);

// Puts the name of a valid token into the exchange. A token that is not valid is answered 401
// {"error": "Invalid token"} and counts as a failed login of its address; an address that must
// wait after failed logins is answered 429 before its token is looked at.
Handler tokenStage(Handler next, ApiTokens& tokens, LoginThrottle& throttle);

}  // namespace quorvel::admin
