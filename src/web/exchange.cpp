/*
 * Splits a request target into decoded path and raw query, and looks up query and path parameters.
 */
#include "web/exchange.hpp"

#include "web/url.hpp"

namespace quorvel::web {

bool Request::setTarget(std::string_view target) {
  if (!target.starts_with('/')) return false;
  auto question = target.find('?');
  auto decoded = decodePath(target.substr(0, question));
  // Returns before any member is assigned, so a refused target leaves the request as it was.
  if (!decoded) return false;
  path = std::move(*decoded);
  if (question != std::string_view::npos) query = std::string(target.substr(question + 1));
  return true;
}

bool Request::hasQueryParameter(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    std::string_view key = pair.substr(0, pair.find('='));
    // Only the key is decoded and compared, so "a=1&b" contains both a and b. A key with a
    // malformed escape is skipped and the search goes on.
    if (auto decoded = decodeQueryComponent(key); decoded && *decoded == name) return true;
  }
  return false;
}

// The first match wins; a missing parameter and an empty one look the same to the caller.
std::string_view Exchange::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace quorvel::web
