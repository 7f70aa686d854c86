#pragma once
// Percent-encoding of URL parts, as browsers and the standard form encoding use it.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::http {

// "%2F" becomes "/"; a malformed escape gives nothing. '+' stays '+'.
std::optional<std::string> decodePath(std::string_view text);
// As decodePath, and '+' becomes a space.
std::optional<std::string> decodeQueryComponent(std::string_view text);
// Letters, digits, '-', '_', '.', '~' stay; a space becomes '+'; every other byte becomes %XX.
std::string encodeQueryComponent(std::string_view text);

}  // namespace quorvel::http
