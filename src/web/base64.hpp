#pragma once
// Base64 texts: the standard alphabet with padding, and the URL-safe one without padding.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::web {

std::string base64Encode(std::string_view bytes);
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace quorvel::web
