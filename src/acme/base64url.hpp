#pragma once
// Base64 in the URL-safe alphabet without padding, as JOSE (RFC 7515) and ACME write binary data.

#include <string>
#include <string_view>

namespace quorvel::acme {

std::string base64Url(std::string_view bytes);

}  // namespace quorvel::acme
