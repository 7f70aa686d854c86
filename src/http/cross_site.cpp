/*
 * Decides whether a state-changing request was sent by a page of another site. Sec-Fetch-Site is
 * judged first, and a foreign value settles the matter; otherwise Origin is compared with the
 * origin built from the connection's scheme and the Host header. Both sides go through
 * normalOrigin, so letter case and a default port make no difference.
 */
#include "http/cross_site.hpp"

#include <cctype>
#include <string>

namespace quorvel::http {
namespace {

bool changesState(http::verb method) {
  return method != http::verb::get && method != http::verb::head && method != http::verb::options;
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// "scheme://host[:port]" in lower case, without the scheme's default port.
std::string normalOrigin(std::string_view scheme, std::string_view hostAndPort) {
  std::string origin = lowercase(scheme) + "://" + lowercase(hostAndPort);
  for (std::string_view suffix : {std::string_view("http://|:80"), std::string_view("https://|:443")}) {
    auto bar = suffix.find('|');
    if (origin.starts_with(suffix.substr(0, bar)) && origin.ends_with(suffix.substr(bar + 1)))
      origin.resize(origin.size() - (suffix.size() - bar - 1));
  }
  return origin;
}

}  // namespace

bool isCrossSiteRequest(const Request& request) {
  if (!changesState(request.method)) return false;
  auto site = request.headers["Sec-Fetch-Site"];
  // "same-site" counts as foreign too, so a page on a sibling subdomain is refused.
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  auto origin = headerValue(request.headers, http::field::origin);
  if (origin.empty()) return false;
  auto host = headerValue(request.headers, http::field::host);
  if (host.empty()) return true;
  // "null" and anything that is not a scheme and host never equal our own origin.
  auto separator = origin.find("://");
  if (separator == std::string_view::npos) return true;
  return normalOrigin(origin.substr(0, separator), origin.substr(separator + 3)) !=
         normalOrigin(request.tls ? "https" : "http", host);
}

}  // namespace quorvel::http
