#pragma once
// The headers that every answer of the port carries, whoever made it.

#include "http/exchange.hpp"

namespace quorvel::http {

// The built-in page's policy: scripts and styles from the server only (Vue compiles the page's
// templates at run time, so eval stays allowed, and the chart library sets inline styles),
// pictures from the server, data: URIs and the avatar service, requests to the server and the
// release feed; never framed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https://www.gravatar.com; connect-src 'self' https://quorvel.example; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// Content-Security-Policy, X-Frame-Options, X-Content-Type-Options and Referrer-Policy; over TLS
// also Strict-Transport-Security, since the port then speaks nothing else.
void setSecurityHeaders(http::fields& headers, bool tls);

}  // namespace quorvel::http
