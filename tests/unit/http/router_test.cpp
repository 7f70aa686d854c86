/*
 * Checks how Router chooses a handler and what it answers when none fits. The handlers reply with
 * their row number and parameters, so the response body shows which route was taken and what it
 * captured. Requests come from makeRequest(), are wrapped in an Exchange and passed to route(),
 * which leaves its result in the exchange's response.
 */
#include "http/router.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "request_support.hpp"

namespace quorvel::http {
namespace {

using testing::makeRequest;

// The route table of the server, each handler answering with its row number and parameters.
Router tableRouter() {
  struct Row {
    http::verb method;
    const char* pattern;
  };
  // The position in this table, counted from 1, is the number the cases below expect, so a new row
  // belongs at the end. The catch-all stands first, which shows that precedence does not come from
  // the order of registration.
  static const Row rows[] = {
      {http::verb::get, "/*"},
      {http::verb::get, "/api/version"},
      {http::verb::get, "/api/lang"},
      {http::verb::get, "/api/ui-traffic-stats"},
      {http::verb::get, "/api/ui-chart-type"},
      {http::verb::get, "/api/session"},
      {http::verb::post, "/api/session"},
      {http::verb::delete_, "/api/session"},
      {http::verb::get, "/api/wireguard/client"},
      {http::verb::get, "/api/wireguard/client/:clientId/qrcode.png"},
      {http::verb::get, "/api/wireguard/client/:clientId/configuration"},
      {http::verb::post, "/api/wireguard/client"},
      {http::verb::delete_, "/api/wireguard/client/:clientId"},
      {http::verb::post, "/api/wireguard/client/:clientId/:enabled"},
      {http::verb::put, "/api/wireguard/client/:clientId/name"},
      {http::verb::put, "/api/wireguard/client/:clientId/address"},
  };
  Router router;
  int number = 1;
  for (const Row& row : rows) {
    // number is captured by value, so each handler keeps its own row number while the loop counts
    // on.
    router.add(row.method, row.pattern, [number](Exchange& exchange) {
      std::string text = std::to_string(number);
      for (auto& [name, value] : exchange.params) text += fmt::format(" {}={}", name, value);
      exchange.response.setBody(text);
    });
    ++number;
  }
  return router;
}

struct RouteCase {
  http::verb method;
  const char* path;
  int status;
  const char* body;   // route number and parameters, for a routed request
  const char* allow;  // for 405 and OPTIONS
};

TEST(Router, PicksLiteralOverParameterOverCatchAllAndAnswersOtherMethods) {
  // A trailing slash makes another path: "/api/version/" falls to the catch-all. So does GET on
  // ".../abc/name", where the closer patterns exist only for POST and PUT. Allow gathers the
  // methods of all patterns that match the path, after OPTIONS and in alphabetical order: PATCH on
  // ".../abc/name" lists GET from row 1, POST from row 14 and PUT from row 15. HEAD is not served
  // by a GET route.
  const RouteCase cases[] = {
      {http::verb::get, "/", 200, "1", ""},
      {http::verb::get, "/js/app.js", 200, "1", ""},
      {http::verb::get, "/api/version", 200, "2", ""},
      {http::verb::get, "/api/version/", 200, "1", ""},
      {http::verb::get, "/api/unknown", 200, "1", ""},
      {http::verb::get, "/api/session", 200, "6", ""},
      {http::verb::post, "/api/session", 200, "7", ""},
      {http::verb::delete_, "/api/session", 200, "8", ""},
      {http::verb::get, "/api/wireguard/client", 200, "9", ""},
      {http::verb::get, "/api/wireguard/client/abc/qrcode.png", 200, "10 clientId=abc", ""},
      {http::verb::get, "/api/wireguard/client/abc/configuration", 200, "11 clientId=abc", ""},
      {http::verb::get, "/api/wireguard/client/abc/name", 200, "1", ""},
      {http::verb::get, "/api/wireguard/client/abc", 200, "1", ""},
      {http::verb::post, "/api/wireguard/client", 200, "12", ""},
      {http::verb::delete_, "/api/wireguard/client/abc", 200, "13 clientId=abc", ""},
      {http::verb::post, "/api/wireguard/client/abc/enable", 200, "14 clientId=abc enabled=enable",
       ""},
      {http::verb::post, "/api/wireguard/client/abc/name", 200, "14 clientId=abc enabled=name", ""},
      {http::verb::put, "/api/wireguard/client/abc/name", 200, "15 clientId=abc", ""},
      {http::verb::put, "/api/wireguard/client/abc/address", 200, "16 clientId=abc", ""},
      {http::verb::put, "/api/session", 405, "", "OPTIONS, DELETE, GET, POST"},
      {http::verb::options, "/api/session", 204, "", "OPTIONS, DELETE, GET, POST"},
      {http::verb::post, "/", 405, "", "OPTIONS, GET"},
      {http::verb::head, "/", 405, "", "OPTIONS, GET"},
      {http::verb::options, "/nothing/here", 204, "", "OPTIONS, GET"},
      {http::verb::delete_, "/api/wireguard/client", 405, "", "OPTIONS, GET, POST"},
      {http::verb::put, "/api/wireguard/client/abc", 405, "", "OPTIONS, DELETE, GET"},
      {http::verb::patch, "/api/wireguard/client/abc/name", 405, "", "OPTIONS, GET, POST, PUT"},
      {http::verb::put, "/api/wireguard/client/abc/enable", 405, "", "OPTIONS, GET, POST"},
  };
  Router router = tableRouter();
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", std::string(http::to_string(c.method)), c.path));
    Request request = makeRequest(c.method, c.path);
    Exchange exchange(request);
    router.route(exchange);
    EXPECT_EQ(static_cast<int>(exchange.response.status), c.status);
    EXPECT_EQ(testing::header(exchange.response, http::field::allow), c.allow);
    // The table leaves the body of a 405 empty because it is the same JSON message for all of
    // them, except for HEAD, whose answer must have no body.
    if (c.status == 405) {
      std::string expected =
          c.method == http::verb::head ? "" : "{\"message\":\"Method Not Allowed\"}\n";
      EXPECT_EQ(exchange.response.body(), expected);
    } else {
      EXPECT_EQ(exchange.response.body(), c.body);
    }
  }
}

TEST(Router, PathWithNoRouteAtAllIsNotFound) {
  Router router;
  router.add(http::verb::get, "/api/version", [](Exchange&) {});
  Request request = makeRequest(http::verb::get, "/other");
  Exchange exchange(request);
  router.route(exchange);
  EXPECT_EQ(exchange.response.status, http::status::not_found);
  EXPECT_EQ(exchange.response.body(), "{\"message\":\"Not Found\"}\n");
}

}  // namespace
}  // namespace quorvel::http
