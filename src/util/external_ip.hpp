#pragma once
// Public address discovery: an HTTP(S) GET to a service that answers with the caller's address as
// plain text.

#include <chrono>
#include <string_view>

#include "util/error.hpp"
#include "util/ip.hpp"

namespace quorvel::util {

// Asks `url` (http or https; https is verified against the system's trusted roots) with one
// overall time limit for resolving, connecting, TLS, sending and reading. The body, trimmed, must
// be an IPv4 or IPv6 address, whatever the response status; IPv4 comes in the 16-byte form.
Result<IP> GetExternalIP(std::string_view url, std::chrono::milliseconds timeout);

}  // namespace quorvel::util
