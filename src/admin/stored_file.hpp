#pragma once
// The web server's own files in the conf folder of the program directory (API tokens, one-time
// links, the second login factor): JSON, readable by root alone, replaced atomically.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace quorvel::admin {

// program directory + "conf/" + name.
std::string confFilePath(std::string_view name);

// The file's JSON document; nothing when the file does not exist.
Result<std::optional<util::json::Value>> readStoredJson(const std::string& path);

// Replaces the file with `text` (0600 for a new file), making the conf folder (0751) when missing.
Status writeStoredFile(const std::string& path, std::string_view text);

}  // namespace quorvel::admin
