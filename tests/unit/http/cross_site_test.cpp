/*
 * Checks which requests isCrossSiteRequest refuses, using a table of method, Host, Origin,
 * Sec-Fetch-Site and TLS. Each row becomes a Request with just those values, and the verdict is
 * compared with the expected one. A state-changing method is refused when either header points to
 * another site and passes when both are absent, while GET, HEAD and OPTIONS pass even with foreign
 * headers.
 */
#include "http/cross_site.hpp"

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

TEST(CrossSite, RefusesStateChangesThatAnotherSiteSent) {
  struct Case {
    http::verb method;
    const char* host;
    const char* origin;  // "" for none
    const char* fetchSite;
    bool tls;
    bool refused;
  };
  // Origins match on scheme, host and port, with case ignored in the host and the default port
  // filled in: over TLS, an Origin with port 443 matches a Host without a port, but 50122 does not
  // match 50121. An Origin without a Host to compare it with is refused.
  const Case cases[] = {
      // What non-browser clients send, and what the page itself sends.
      {http::verb::post, "vpn.example:50121", "", "", false, false},
      {http::verb::post, "vpn.example:50121", "http://vpn.example:50121", "same-origin", false, false},
      {http::verb::delete_, "vpn.example", "https://VPN.example:443", "", true, false},
      {http::verb::put, "vpn.example:80", "http://vpn.example", "", false, false},
      {http::verb::post, "vpn.example", "", "none", false, false},
      // Another site, by either header.
      {http::verb::post, "vpn.example:50121", "https://evil.example", "", false, true},
      {http::verb::post, "vpn.example:50121", "", "cross-site", false, true},
      {http::verb::delete_, "vpn.example:50121", "", "same-site", false, true},
      {http::verb::put, "vpn.example:50121", "http://vpn.example:50121", "cross-site", false, true},
      {http::verb::post, "vpn.example:50121", "null", "", false, true},
      {http::verb::post, "vpn.example:50121", "http://vpn.example:50122", "", false, true},
      // The same host under the other scheme is another origin.
      {http::verb::post, "vpn.example", "http://vpn.example", "", true, true},
      {http::verb::post, "", "http://vpn.example", "", false, true},
      {http::verb::patch, "vpn.example", "https://evil.example", "", false, true},
      // Reading is never refused here.
      {http::verb::get, "vpn.example", "https://evil.example", "cross-site", false, false},
      {http::verb::head, "vpn.example", "https://evil.example", "cross-site", false, false},
      {http::verb::options, "vpn.example", "https://evil.example", "cross-site", false, false},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.tls = c.tls;
    // An empty string in the table leaves the header out of the request instead of setting it to
    // an empty value.
    if (*c.host) request.headers.set(http::field::host, c.host);
    if (*c.origin) request.headers.set(http::field::origin, c.origin);
    if (*c.fetchSite) request.headers.set("Sec-Fetch-Site", c.fetchSite);
    EXPECT_EQ(isCrossSiteRequest(request), c.refused)
        << http::to_string(c.method) << " Host " << c.host << " Origin " << c.origin
        << " Sec-Fetch-Site " << c.fetchSite << (c.tls ? " over TLS" : "");
  }
}

}  // namespace
}  // namespace quorvel::http
