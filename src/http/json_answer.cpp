/*
 * Turns a writer callback into a finished JSON response, which the three error helpers use with
 * objects of their own. answerJson lets the callback fill a writer, finishes it, and touches the
 * response only once the text exists. When finishing fails, it hands over to answerDefaultError,
 * which comes back through answerJson with a plain message.
 */
#include "http/json_answer.hpp"

namespace quorvel::http {

void answerJson(Exchange& exchange, http::status status,
                const std::function<void(JsonWriter&)>& write) {
  JsonWriter json(exchange.request.hasQueryParameter("pretty") ? 2 : 0);
  write(json);
  auto text = json.Finish();
  // The fallback runs answerJson a second time but writes just one string, so it cannot fail for
  // the same reason and the two functions do not keep calling each other.
  if (!text) {
    // Only a number that JSON cannot express (NaN, infinity) gets here.
    return answerDefaultError(exchange, http::status::internal_server_error);
  }
  text->push_back('\n');
  exchange.response.status = status;
  exchange.response.headers.set(http::field::content_type, "application/json; charset=UTF-8");
  exchange.response.setBody(std::move(*text));
}

void answerError(Exchange& exchange, http::status status, std::string_view text) {
  answerJson(exchange, status, [text](JsonWriter& json) {
    json.BeginObject().Key("error").String(text).EndObject();
  });
}

void answerRefused(Exchange& exchange, std::string_view text, std::string_view field) {
  answerJson(exchange, http::status::bad_request, [&](JsonWriter& json) {
    json.BeginObject().Key("error").String(text).Key("field").String(field).EndObject();
  });
}

void answerDefaultError(Exchange& exchange, http::status status) {
  auto reason = http::obsolete_reason(status);
  exchange.response.status = status;
  exchange.response.headers.set(http::field::content_type, "application/json; charset=UTF-8");
  // The HEAD branch never reaches answerJson, so status and content type have to be set above it.
  if (exchange.request.method == http::verb::head) return exchange.response.clearBody();
  answerJson(exchange, status, [reason](JsonWriter& json) {
    json.BeginObject().Key("message").String({reason.data(), reason.size()}).EndObject();
  });
}

}  // namespace quorvel::http
