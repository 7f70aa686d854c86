/*
 * Decides whether an HTTP request may become a WebSocket connection and builds the answer to it.
 * checkHandshake runs its tests in a fixed order and the first to fail picks the status;
 * handshakeResponse turns that verdict into the switching answer or a plain-text refusal. The
 * response must be built from the same request as the verdict, because the key and version are
 * read from it again. The helpers mostly work on views into the request, so it has to outlive
 * them.
 */
#include "proxy/handshake.hpp"

#include <array>
#include <vector>

#include <boost/beast/http/rfc7230.hpp>
#include <openssl/evp.h>

namespace quorvel::proxy {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  // Some character is not blank, so last is at least first. For " \t13 " they are 3 and 2, which
  // gives the two characters "13".
  return text.substr(first, last - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, independent of the locale: 'U' is 85 and becomes 117, 'u'.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The field may be repeated and each value may be a list, so "keep-alive, Upgrade" has to match
// "upgrade" too. Comparing the whole value would miss it.
bool hasToken(const RequestHeader& request, http::field field, std::string_view wanted) {
  auto [first, last] = request.equal_range(field);
  for (auto it = first; it != last; ++it) {
    for (auto token : http::token_list(it->value())) {
      if (equalsIgnoringCase(view(token), wanted)) return true;
    }
  }
  return false;
}

// A header field's value without surrounding blanks; empty when missing.
std::string_view field(const RequestHeader& request, http::field name) {
  return trim(view(request[name]));
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isBase64(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '/'; }

// A client's key is 16 random bytes in Base64: 22 significant characters and "==".
bool isValidKey(std::string_view key) {
  // The size is tested first because substr throws when its start lies past the end.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!isBase64(c)) return false;
  }
  return true;
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.' up to the first colon. The
// Origin value "null" has no colon and so fails here.
bool hasUrlScheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return false;
  for (char c : text.substr(1, colon - 1)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool isServedPath(std::string_view target) {
  // Without a '?' find gives npos and the whole target is compared. "/quorvel?x=1" is served,
  // "/quorvel/" is not.
  return target.substr(0, target.find('?')) == kRelayPath;
}

// Every sub-protocol the client offers, over all its Sec-WebSocket-Protocol fields.
std::vector<std::string> offeredSubprotocols(const RequestHeader& request) {
  std::vector<std::string> offered;
  auto [first, last] = request.equal_range(http::field::sec_websocket_protocol);
  for (auto it = first; it != last; ++it) {
    for (auto token : http::token_list(it->value())) offered.emplace_back(view(token));
  }
  return offered;
}

// Whether an Origin value is an absolute URL or an absolute path.
bool isAcceptableOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  for (std::size_t i = 0; i < origin.size(); ++i) {
    // As unsigned, bytes from 0x80 up do not turn negative and get mistaken for control
    // characters.
    const auto c = static_cast<unsigned char>(origin[i]);
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
    // A '%' needs two hex digits after it: "/a%41" passes, while "/a%4" stops at the length test,
    // which also keeps the two reads in range.
    if (c == '%' && (i + 2 >= origin.size() || !isHexDigit(origin[i + 1]) ||
                     !isHexDigit(origin[i + 2]))) {
      return false;
    }
  }
  return hasUrlScheme(origin) || origin.front() == '/';
}

}  // namespace

HandshakeVerdict checkHandshake(const RequestHeader& request) {
  using http::status;
  // The path is tested first, so another path gets 404 whatever its method or headers.
  if (!isServedPath(view(request.target()))) return {status::not_found, {}};
  if (request.method() != http::verb::get) return {status::method_not_allowed, {}};
  if (!equalsIgnoringCase(field(request, http::field::upgrade), "websocket") ||
      !hasToken(request, http::field::connection, "upgrade")) {
    return {status::bad_request, {}};
  }
  if (field(request, http::field::sec_websocket_version) != "13") return {status::bad_request, {}};
  if (request.find(http::field::origin) == request.end() ||
      !isAcceptableOrigin(field(request, http::field::origin))) {
    return {status::forbidden, {}};
  }
  if (!isValidKey(field(request, http::field::sec_websocket_key))) return {status::bad_request, {}};
  auto offered = offeredSubprotocols(request);
  // The answer echoes the single offer, so there is no rule for choosing among several.
  if (offered.size() > 1) return {status::bad_request, {}};
  return {status::switching_protocols, offered.empty() ? std::string() : std::move(offered[0])};
}

Response handshakeResponse(const RequestHeader& request, const HandshakeVerdict& verdict) {
  Response response(verdict.status, request.version());
  if (verdict.accepted()) {
    response.set(http::field::upgrade, "websocket");
    response.set(http::field::connection, "Upgrade");
    response.set(http::field::sec_websocket_accept,
                 acceptKey(field(request, http::field::sec_websocket_key)));
    if (!verdict.subprotocol.empty()) {
      response.set(http::field::sec_websocket_protocol, verdict.subprotocol);
    }
    return response;
  }
  // bad_request has several causes, so the version is tested again: only a client with the wrong
  // version is told which one to use.
  if (verdict.status == http::status::bad_request &&
      field(request, http::field::sec_websocket_version) != "13") {
    response.set(http::field::sec_websocket_version, "13");
  }
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::connection, "close");
  response.body() = std::string(http::obsolete_reason(verdict.status)) + "\n";
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  response.prepare_payload();
  return response;
}

// The result is the Base64 form of the SHA-1 digest of the key followed by the GUID: 20 bytes
// become 28 characters. The key is used exactly as passed, so it must already be trimmed.
std::string acceptKey(std::string_view key) {
  std::string input(key);
  input += kWebSocketGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestSize = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digestSize, EVP_sha1(), nullptr);
  // Base64 writes four characters for every three bytes begun, and EVP_EncodeBlock adds a
  // terminating zero, hence the + 1. The size it returns leaves that zero out.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int encodedSize = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digestSize));
  return std::string(reinterpret_cast<const char*>(encoded.data()), encodedSize);
}

}  // namespace quorvel::proxy
