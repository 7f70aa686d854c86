/*
 * Writes a fixed set of protective headers, replacing values already present under those names;
 * over TLS it adds a transport rule lasting 31536000 seconds, which is 365 days.
 */
#include "http/security_headers.hpp"

#include <string>

namespace quorvel::http {

void setSecurityHeaders(http::fields& headers, bool tls) {
  headers.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  headers.set("X-Frame-Options", "DENY");
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Referrer-Policy", "no-referrer");
  if (tls) headers.set("Strict-Transport-Security", "max-age=31536000");
}

}  // namespace quorvel::http
