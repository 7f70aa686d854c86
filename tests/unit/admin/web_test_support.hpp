#pragma once
// The application answering in-process, without a socket, to a browser that keeps its cookie.

#include <future>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "../http/request_support.hpp"
#include "admin/app.hpp"

namespace quorvel::admin::testing {

using http::testing::header;
using http::testing::makeRequest;

// The application's answer to the request, wherever it runs, waited for.
inline Response answer(const App& app, Request request) {
  std::promise<Response> promise;
  auto future = promise.get_future();
  app.handle(std::move(request), [&promise](Response response) {
    promise.set_value(std::move(response));
  });
  return future.get();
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

}  // namespace quorvel::admin::testing
