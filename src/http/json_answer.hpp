#pragma once
// JSON answers: "application/json; charset=UTF-8", the JSON text and one newline,
// indented by two spaces when the query names "pretty". The text comes from the shared JSON
// writer, so strings escape <, > and & and times are RFC 3339 in the local offset.

#include <functional>
#include <string_view>

#include "http/exchange.hpp"
#include "util/json.hpp"

namespace quorvel::http {

using JsonWriter = util::json::Writer;

// Answers with the JSON value that `write` writes.
void answerJson(Exchange& exchange, http::status status,
                const std::function<void(JsonWriter&)>& write);
// {"error": text}: the answer to every failure a handler reports itself.
void answerError(Exchange& exchange, http::status status, std::string_view text);
// 400 {"error": text, "field": field}: a value of the request refused, named so the page can show
// the refusal beside its input.
void answerRefused(Exchange& exchange, std::string_view text, std::string_view field);
// {"message": reason phrase}: the server's own answer for 404, 405 and 500; no body to HEAD.
void answerDefaultError(Exchange& exchange, http::status status);

}  // namespace quorvel::http
