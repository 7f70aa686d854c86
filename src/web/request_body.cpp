#include "web/request_body.hpp"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace quorvel::web {

Result<std::string> decodeStringMember(const Request& request, std::string_view name) {
  if (request.body.empty()) return std::string();
  auto contentType = headerValue(request.headers, http::field::content_type);
  if (!contentType.starts_with("application/json")) return fail("unsupported media type");

  auto document = nlohmann::json::parse(request.body, nullptr, false);
  if (document.is_discarded()) return fail("malformed JSON body");
  if (document.is_null()) return std::string();
  if (!document.is_object()) return fail("JSON body is not an object");

  const nlohmann::json* member = nullptr;
  for (auto it = document.cbegin(); it != document.cend(); ++it) {
    const std::string& key = it.key();
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      member = &*it;
    }
  }
  if (member == nullptr || member->is_null()) return std::string();
  if (!member->is_string()) return fail("member {} is not a string", name);
  return member->get<std::string>();
}

}  // namespace quorvel::web
