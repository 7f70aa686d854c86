/*
 * Splits a request target into path and query, looks up parameters, and keeps a response body as a
 * list of views. The views point into the text owned_ holds or into bytes that outlive the
 * exchange, so each setter replaces owned_ and pieces_ together. BodyBuilder notes offsets while
 * its text still grows; setBody turns them into views once the text has its final place.
 */
#include "http/exchange.hpp"

#include "http/url.hpp"

namespace quorvel::http {

bool Request::setTarget(std::string_view target) {
  if (!target.starts_with('/')) return false;
  auto question = target.find('?');
  // Only the path is decoded here. The query stays raw until it has been split, or an escaped "&"
  // or "=" inside a value would pass for a separator.
  auto decoded = decodePath(target.substr(0, question));
  if (!decoded) return false;
  path = std::move(*decoded);
  if (question != std::string_view::npos) query = std::string(target.substr(question + 1));
  return true;
}

bool Request::hasQueryParameter(std::string_view name) const {
  return queryParameter(name).has_value();
}

// The first match wins: "a=1&a=2" gives "1". Names are decoded before they are compared, and one
// with a malformed escape is passed over; a malformed value reads as "".
std::optional<std::string> Request::queryParameter(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto equals = pair.find('=');
    if (auto decoded = decodeQueryComponent(pair.substr(0, equals)); !decoded || *decoded != name)
      continue;
    if (equals == std::string_view::npos) return std::string();
    return decodeQueryComponent(pair.substr(equals + 1)).value_or("");
  }
  return std::nullopt;
}

void BodyBuilder::appendCopy(std::string_view bytes) {
  if (bytes.empty()) return;
  // The offset is taken before the append, so it is where these bytes will start.
  slices_.push_back({{}, text_.size(), bytes.size()});
  text_.append(bytes);
}

void BodyBuilder::appendStatic(std::string_view bytes) {
  // An empty slice must not be stored: an empty external view marks a slice of text_.
  if (!bytes.empty()) slices_.push_back({bytes, 0, bytes.size()});
}

void Response::setBody(std::string text) {
  // The views are made after the move, because moving a short string can change the address of its
  // bytes.
  owned_ = std::make_shared<const std::string>(std::move(text));
  pieces_.clear();
  if (!owned_->empty()) pieces_.emplace_back(*owned_);
}

void Response::setStaticBody(std::string_view bytes) {
  owned_.reset();
  pieces_.clear();
  if (!bytes.empty()) pieces_.push_back(bytes);
}

void Response::setBody(BodyBuilder body) {
  owned_ = std::make_shared<const std::string>(std::move(body.text_));
  pieces_.clear();
  for (const BodyBuilder::Slice& slice : body.slices_) {
    pieces_.push_back(slice.external.empty()
                          ? std::string_view(*owned_).substr(slice.offset, slice.length)
                          : slice.external);
  }
}

size_t Response::bodySize() const {
  size_t size = 0;
  for (std::string_view piece : pieces_) size += piece.size();
  return size;
}

std::string Response::body() const {
  std::string text;
  text.reserve(bodySize());
  for (std::string_view piece : pieces_) text.append(piece);
  return text;
}

// A missing parameter and an empty one both give an empty view.
std::string_view Exchange::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace quorvel::http
