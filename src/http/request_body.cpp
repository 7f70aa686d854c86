/*
 * Parses a request body into a JSON object and reads single string members from it. decodeObject
 * makes the checks in order of cost, content type before parsing, and decodeStringMember builds on
 * it and passes its errors on.
 */
#include "http/request_body.hpp"

namespace quorvel::http {

Result<util::json::Value> decodeObject(const Request& request) {
  // Tested before the content type, so a request without a body needs no such header.
  if (request.body.empty()) return util::json::Value::object();
  auto contentType = headerValue(request.headers, http::field::content_type);
  // A prefix test, so that "application/json; charset=utf-8" passes too.
  if (!contentType.starts_with("application/json")) return fail("unsupported media type");
  // The API's request objects are flat; anything deeper is refused before it is parsed.
  constexpr int maxDepth = 4;
  auto document = util::json::Parse(request.body, maxDepth);
  if (!document) return fail(document.error());
  // A body of just null counts as an empty object, not as a wrong type.
  if (document->is_null()) return util::json::Value::object();
  if (!document->is_object()) return fail("request body must be a JSON object");
  return document;
}

Result<std::string> decodeStringMember(const Request& request, std::string_view name) {
  std::string value;
  if (request.body.empty()) return value;
  auto document = decodeObject(request);
  if (!document) return fail(document.error());
  auto read = util::json::ObjectReader().Field(name, &value).Read(*document, "request body");
  if (!read) return fail(read.error());
  return value;
}

}  // namespace quorvel::http
