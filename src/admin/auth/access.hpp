#pragma once
// Who may call a route. Nothing of the request is looked at before the check.

#include "admin/http_names.hpp"

namespace quorvel::admin {

// A logged-in browser or a valid API token; else 401 {"error": "Not logged in"}.
Handler forAdministrator(Handler handler);

// A logged-in browser only: what an API token must not do (make or revoke tokens, turn the
// second login factor on or off), so that a leaked token cannot outlive its revocation or
// weaken the login. 403 for a token, 401 without a login.
Handler forSessionOnly(Handler handler);

}  // namespace quorvel::admin
