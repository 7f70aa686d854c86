#pragma once
// Building requests for the application in-process, without a socket.

#include <future>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "web/app.hpp"
#include "web/exchange.hpp"

namespace quorvel::web::testing {

inline Request makeRequest(http::verb method, std::string_view target, std::string body = "",
                           std::string_view contentType = "application/json") {
  Request request;
  request.method = method;
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  if (!body.empty()) request.headers.set(http::field::content_type, std::string(contentType));
  request.body = std::move(body);
  return request;
}

// The application's answer to the request, wherever it runs, waited for.
inline Response answer(const App& app, Request request) {
  std::promise<Response> promise;
  auto future = promise.get_future();
  app.handle(std::move(request), [&promise](Response response) {
    promise.set_value(std::move(response));
  });
  return future.get();
}

inline std::string header(const Response& response, http::field name) {
  return std::string(headerValue(response.headers, name));
}

// A browser talking to the application: keeps the session cookie it is given at login.
struct Browser {
  explicit Browser(const App* application = nullptr) : app(application) {}

  const App* app;
  std::string cookie;
  boost::asio::ip::address remote = boost::asio::ip::make_address("192.0.2.1");

  Response send(http::verb method, std::string_view target, std::string body = "") {
    Request request = makeRequest(method, target, std::move(body));
    if (!cookie.empty()) request.headers.set(http::field::cookie, cookie);
    request.remote = remote;
    Response response = answer(*app, std::move(request));
    if (std::string set = header(response, http::field::set_cookie); !set.empty())
      cookie = set.substr(0, set.find(';'));
    return response;
  }

  // Logs in with `password`; true when a session was opened.
  bool logIn(std::string_view password) {
    return send(http::verb::post, "/api/session", fmt::format(R"({{"password":"{}"}})", password)).status ==
           http::status::no_content;
  }
};

}  // namespace quorvel::web::testing
