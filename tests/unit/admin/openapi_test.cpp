// The OpenAPI description served at /api/openapi.json names exactly the routes the application
// registers, with their methods.
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>

#include "automation_fixture.hpp"

namespace quorvel::admin {
namespace {

using testing::AutomationApi;

// "/api/wireguard/client/:clientId" as OpenAPI writes it: "/api/wireguard/client/{clientId}".
std::string openApiPath(std::string_view pattern) {
  std::string path;
  std::istringstream segments{std::string(pattern.substr(1))};
  for (std::string segment; std::getline(segments, segment, '/');)
    path += segment.starts_with(':') ? "/{" + segment.substr(1) + "}" : "/" + segment;
  return path;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST_F(AutomationApi, OpenApiDescribesEveryRouteAndNoOther) {
  std::set<std::string> registered;
  for (const Router::Entry& route : app->routes()) {
    if (route.pattern == "/*") continue;  // the built-in files
    registered.insert(lower(std::string(http::to_string(route.method))) + " " + openApiPath(route.pattern));
  }
  // The description itself is one of the built-in files.
  registered.insert("get /api/openapi.json");

  std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/www/api/openapi.json");
  auto document = nlohmann::json::parse(file);
  EXPECT_EQ(document["openapi"].get<std::string>().substr(0, 2), "3.");
  std::set<std::string> described;
  for (const auto& [path, operations] : document["paths"].items())
    for (const auto& [method, operation] : operations.items()) described.insert(method + " " + path);
  EXPECT_EQ(described, registered);

  // And it is what the server answers.
  Response served = send(http::verb::get, "/api/openapi.json");
  ASSERT_EQ(served.status, http::status::ok);
  EXPECT_EQ(nlohmann::json::parse(served.body()), document);
}

}  // namespace
}  // namespace quorvel::admin
