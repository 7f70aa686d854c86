#pragma once
// One request and its answer, independent of the transport that carried them: the HTTP/1.1
// connection fills a Request and writes the Response back, and so can any other transport.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

namespace quorvel::web {

namespace http = boost::beast::http;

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

  // Takes path and query from an origin-form target ("/path?query"); false when it does not start
  // with '/' or its path has a malformed escape.
  bool setTarget(std::string_view target);
  // True when the query string names the parameter, with or without a value.
  bool hasQueryParameter(std::string_view name) const;
};

struct Response {
  http::status status = http::status::ok;
  http::fields headers;
  // True when the same body bytes are answered again and again (a whole built-in file), so a
  // compressed form of them may be kept and reused.
  bool reusableBody = false;

  std::string_view body() const { return borrowed_ ? staticBody_ : ownedBody_; }
  void setBody(std::string text) {
    ownedBody_ = std::move(text);
    borrowed_ = false;
  }
  // Bytes that outlive every exchange (the built-in file tree): written without a copy.
  void setStaticBody(std::string_view bytes) {
    ownedBody_.clear();
    staticBody_ = bytes;
    borrowed_ = true;
  }
  void clearBody() { setBody({}); }

 private:
  std::string ownedBody_;
  std::string_view staticBody_;
  bool borrowed_ = false;
};

class SessionStore;

// What travels through the middleware to a handler.
struct Exchange {
  const Request& request;
  Response response;
  std::vector<std::pair<std::string_view, std::string_view>> params;  // path parameters
  const SessionStore* sessions = nullptr;                             // set by the session stage

  explicit Exchange(const Request& r) : request(r) {}
  std::string_view param(std::string_view name) const;
};

using Handler = std::function<void(Exchange&)>;

}  // namespace quorvel::web
