#pragma once
// One request and its answer, independent of the transport that carried them: the HTTP/1.1
// connection fills a Request and writes the Response back, and so can any other transport.

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

namespace quorvel::http {

// Beast's vocabulary under the library's own name: handlers write http::verb::get and the like.
using boost::beast::http::field;
using boost::beast::http::fields;
using boost::beast::http::obsolete_reason;
using boost::beast::http::status;
using boost::beast::http::string_to_verb;
using boost::beast::http::to_string;
using boost::beast::http::verb;

// A header's value ("" when absent) as a standard string view.
inline std::string_view headerValue(const http::fields& headers, http::field name) {
  auto value = headers[name];
  return {value.data(), value.size()};
}

struct Request {
  http::verb method = http::verb::unknown;
  std::string path;   // percent-decoded
  std::string query;  // raw text after '?'
  http::fields headers;
  std::string body;
  boost::asio::ip::address remote;  // the peer's address
  bool tls = false;                 // arrived over TLS

  // Takes path and query from an origin-form target ("/path?query"); false when it does not start
  // with '/' or its path has a malformed escape.
  bool setTarget(std::string_view target);
  // True when the query string names the parameter, with or without a value.
  bool hasQueryParameter(std::string_view name) const;
  // The decoded value of the first parameter of that name ("" for a bare name); nothing without.
  std::optional<std::string> queryParameter(std::string_view name) const;
};

// An answer's body made of pieces written one after another: bytes made for this answer and
// slices of bytes that outlive every exchange (the built-in file tree), which are never copied.
class BodyBuilder {
 public:
  void appendCopy(std::string_view bytes);
  void appendStatic(std::string_view bytes);

 private:
  friend struct Response;
  struct Slice {
    std::string_view external;  // when empty: `length` bytes of text_ at `offset`
    size_t offset = 0;
    size_t length = 0;
  };
  std::string text_;
  std::vector<Slice> slices_;
};

struct Response {
  http::status status = http::status::ok;
  http::fields headers;
  // True when the same body bytes are answered again and again (a whole built-in file), so a
  // compressed form of them may be kept and reused.
  bool reusableBody = false;

  void setBody(std::string text);
  // Bytes that outlive every exchange (the built-in file tree): written without a copy.
  void setStaticBody(std::string_view bytes);
  void setBody(BodyBuilder body);
  void clearBody() { setBody(std::string()); }

  // The body as the pieces that go out in order; a plain body is one piece.
  const std::vector<std::string_view>& bodyPieces() const { return pieces_; }
  // The one piece of a plain body; empty when the body is empty or made of several pieces.
  std::string_view singleBodyPiece() const { return pieces_.size() == 1 ? pieces_[0] : ""; }
  size_t bodySize() const;
  // The whole body as one text (a copy).
  std::string body() const;

 private:
  // Shared, not copied, when the answer is copied; the pieces may point into it.
  std::shared_ptr<const std::string> owned_;
  std::vector<std::string_view> pieces_;
};

// What travels through the middleware to a handler.
struct Exchange {
  const Request& request;
  Response response;
  std::vector<std::pair<std::string_view, std::string_view>> params;  // path parameters
  // What the application's own stages learn about the request for its handlers; the server only
  // carries it, so it needs to know nothing of the application's logins.
  std::any locals;

  explicit Exchange(const Request& r) : request(r) {}
  std::string_view param(std::string_view name) const;
};

using Handler = std::function<void(Exchange&)>;

// Takes one request and calls `answer` exactly once, possibly later and on another thread.
// `cancelled`, when given, turns true once the transport no longer wants the answer (an HTTP/2
// stream the peer reset).
using Answer = std::function<void(Response)>;
using Cancelled = std::shared_ptr<const std::atomic<bool>>;
using Responder = std::function<void(Request request, Answer answer, Cancelled cancelled)>;

}  // namespace quorvel::http
