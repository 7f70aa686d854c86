/*
 * Locates, reads and replaces the JSON files that the web server keeps for itself.
 */
#include "admin/stored_file.hpp"

#include <sys/stat.h>

#include "util/file.hpp"
#include "util/program_directory.hpp"

namespace quorvel::admin {

std::string confFilePath(std::string_view name) {
  return util::ProgramDirectory() + "conf/" + std::string(name);
}

Result<std::optional<util::json::Value>> readStoredJson(const std::string& path) {
  auto text = util::ReadFileIfExists(path);
  if (!text) return fail(text.error());
  // A missing file is a success without a value, so callers can tell it from one that cannot be
  // read or parsed.
  if (!*text) return std::optional<util::json::Value>();
  auto value = util::json::Parse(**text);
  if (!value) return fail("{}: {}", path, value.error());
  return std::optional<util::json::Value>(std::move(*value));
}

Status writeStoredFile(const std::string& path, std::string_view text) {
  auto slash = path.rfind('/');
  // The result is ignored because the folder usually exists already; just the last level of the
  // path is made.
  if (slash != std::string::npos) ::mkdir(path.substr(0, slash).c_str(), 0751);
  return util::ReplaceFile(path, text, 0600);
}

}  // namespace quorvel::admin
