#pragma once
// JSON answers of the API: "application/json; charset=UTF-8", the JSON text and one newline,
// indented by two spaces when the query names "pretty". Strings escape <, > and & so that an
// answer is safe to embed in a page. Every JSON text the server writes is built here.

#include <string_view>

#include <nlohmann/json.hpp>

#include "web/exchange.hpp"
#include "wg/peer.hpp"

namespace quorvel::web {

using Json = nlohmann::ordered_json;

void answerJson(Exchange& exchange, http::status status, const Json& value);
// {"error": text}: the answer to every failure a handler reports itself.
void answerError(Exchange& exchange, http::status status, std::string_view text);
// {"message": reason phrase}: the server's own answer for 404, 405 and 500; no body to HEAD.
void answerDefaultError(Exchange& exchange, http::status status);

Json peerJson(const wg::Peer& peer);
Json peerStatusJson(const wg::PeerStatus& status);
// A 32-bit float as its shortest decimal text reads back, so 4.4f is 4.4 and not 4.400000095.
Json float32Json(float value);
// RFC 3339 with up to nine fractional digits, trailing zeros dropped, in the local offset.
std::string formatTime(wg::TimePoint time);

}  // namespace quorvel::web
