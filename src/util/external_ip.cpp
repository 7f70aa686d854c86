/*
 * Fetches the URL and parses the trimmed body as an address; a failed fetch passes its own error
 * on.
 */
#include "util/external_ip.hpp"

#include "util/http_client.hpp"

namespace quorvel::util {
namespace {

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(blanks);
  // A body of blanks alone becomes empty instead of reaching substr with npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

Result<IP> GetExternalIP(std::string_view text, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = text;
  auto response = HttpFetch(request, timeout);
  if (!response) return fail(response.error());
  auto ip = ParseIP(trimSpace(response->body));
  // The message quotes the body as received, before trimming.
  if (!ip) return fail("[ERROR] returned an invalid IP: {}\n", response->body);
  return *ip;
}

}  // namespace quorvel::util
