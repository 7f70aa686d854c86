#pragma once
// Base64 texts in the URL-safe alphabet without padding, as cookie values and JOSE (RFC 7515)
// carry binary data.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::util {

// Standard Base64 with padding (as data: URLs carry images).
std::string base64Encode(std::string_view bytes);
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace quorvel::util
