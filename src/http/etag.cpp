/*
 * Tags a finished 200 answer with a hash of its body and empties it when the client already holds
 * that body. It has to run after the status and body are set, and it saves the transfer, not the
 * work of making the body.
 */
#include "http/etag.hpp"

#include <functional>

#include <fmt/format.h>

namespace quorvel::http {
namespace {

// The tag without its weakness mark: If-None-Match compares weakly.
std::string_view opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// Splitting at bare commas is enough, because the tags made below contain none. "*" matches
// whatever the tag is.
bool named(std::string_view ifNoneMatch, std::string_view tag) {
  size_t start = 0;
  while (start < ifNoneMatch.size()) {
    size_t comma = ifNoneMatch.find(',', start);
    std::string_view item = ifNoneMatch.substr(start, comma == std::string_view::npos ? comma : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*" || opaque(item) == opaque(tag)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

void answerConditionally(Exchange& exchange) {
  Response& response = exchange.response;
  if (response.status != http::status::ok) return;
  // Only a body of several pieces is joined into a copy; a single piece is hashed where it lies.
  std::string whole = response.singleBodyPiece().empty() ? response.body() : std::string();
  std::string_view body = whole.empty() ? response.singleBodyPiece() : whole;
  // The length follows the hash in hex: 26 bytes end the tag in "-1a". std::hash promises equal
  // results only within one run of the program, and a tag that differs after a restart just costs
  // a full answer.
  std::string tag = fmt::format("W/\"{:016x}-{:x}\"", std::hash<std::string_view>{}(body), body.size());
  response.headers.set(http::field::etag, tag);
  response.headers.set(http::field::cache_control, "no-cache");
  if (named(headerValue(exchange.request.headers, http::field::if_none_match), tag)) {
    response.status = http::status::not_modified;
    response.clearBody();
  }
}

}  // namespace quorvel::http
