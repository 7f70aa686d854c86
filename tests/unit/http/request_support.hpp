/*
 * Builds a Request straight from a method, target and body, and reads one header of a Response as
 * a string, for tests that call handlers directly.
 */
#pragma once
// Requests made in-process, without a socket, and the headers of their answers.

#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace quorvel::http::testing {

inline Request makeRequest(http::verb method, std::string_view target, std::string body = "",
                           std::string_view contentType = "application/json") {
  Request request;
  request.method = method;
  auto question = target.find('?');
  // Without a question mark find() gives npos, and substr() then takes the whole target. Nothing
  // is percent-decoded here.
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  if (!body.empty()) request.headers.set(http::field::content_type, std::string(contentType));
  request.body = std::move(body);
  return request;
}

inline std::string header(const Response& response, http::field name) {
  return std::string(headerValue(response.headers, name));
}

}  // namespace quorvel::http::testing
