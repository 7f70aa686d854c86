#pragma once
// Refusal of state-changing requests that a page of another site makes a browser send (cross-site
// request forgery). Browsers say where a request comes from in Sec-Fetch-Site and Origin; other
// clients (curl, scripts) send neither and are not affected.

#include "http/exchange.hpp"

namespace quorvel::http {

// Whether the request changes state (any method but GET, HEAD and OPTIONS) and its Sec-Fetch-Site
// is other than "same-origin" or "none" (typed by the user), or its Origin is other than this
// server's own (the scheme of the connection, the Host the request names).
bool isCrossSiteRequest(const Request& request);

}  // namespace quorvel::http
