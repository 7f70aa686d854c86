#pragma once
// Base64 texts in the URL-safe alphabet without padding, as cookie values carry them.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::web {

std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace quorvel::web
