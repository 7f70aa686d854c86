/*
 * Reads one string member out of a JSON request body, passing parse and type errors back as text.
 */
#include "web/request_body.hpp"

#include "util/json.hpp"

namespace quorvel::web {

Result<std::string> decodeStringMember(const Request& request, std::string_view name) {
  std::string value;
  // An empty body succeeds with an empty string, before the content type is looked at.
  if (request.body.empty()) return value;
  auto contentType = headerValue(request.headers, http::field::content_type);
  if (!contentType.starts_with("application/json")) return fail("unsupported media type");
  auto document = util::json::Parse(request.body);
  if (!document) return fail(document.error());
  auto read = util::json::ObjectReader().Field(name, &value).Read(*document, "request body");
  if (!read) return fail(read.error());
  return value;
}

}  // namespace quorvel::web
