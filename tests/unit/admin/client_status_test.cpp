// The cheap poll of the client list and the conditional answers of both polled routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory_peers.hpp"
#include "util/key.hpp"
#include "web_test_support.hpp"

namespace quorvel::admin {
namespace {

using nlohmann::ordered_json;
using testing::Browser;
using testing::header;

class ClientStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    config.Password = "s3cret";
    app = std::make_unique<App>(config, peers, warnings, util::GenerateKey());
    browser.app = app.get();
    ASSERT_TRUE(browser.logIn("s3cret"));
  }

  // Adds a client through the API and gives its id. If the answer holds no id string, the
  // conversion throws and ends the test, so no test goes on with an empty id.
  std::string addClient(std::string name) {
    return ordered_json::parse(
        browser.send(http::verb::post, "/api/wireguard/client", ordered_json({{"name", name}}).dump()).body())["id"];
  }

  // Sends the browser's session cookie along with an optional If-None-Match. An empty ifNoneMatch
  // leaves the header out altogether, which makes the request unconditional.
  Response get(std::string_view target, std::string_view ifNoneMatch = "") {
    Request request = testing::makeRequest(http::verb::get, target);
    request.headers.set(http::field::cookie, browser.cookie);
    if (!ifNoneMatch.empty()) request.headers.set(http::field::if_none_match, std::string(ifNoneMatch));
    return testing::answer(*app, std::move(request));
  }

  config::Config config;
  testing::MemoryPeers peers;
  Warnings warnings;
  // Declared after config, peers and warnings, and before browser, so that it is destroyed before
  // the objects it was built from and after the browser that points to it.
  std::unique_ptr<App> app;
  Browser browser;
};

// Four clients, one for each case: a handshake 30 seconds old, one 10 minutes old, none at all,
// and a recent one of a disabled client. Only the first counts as connected, so the limit must lie
// between 30 seconds and 10 minutes.
TEST_F(ClientStatus, CountsClientsAndListsOnlyThoseWithLiveState) {
  auto now = std::chrono::system_clock::now();
  std::string online = addClient("online");
  std::string stale = addClient("stale");
  addClient("never");
  std::string off = addClient("off");
  peers.live[online] = {online, true, now - std::chrono::seconds(30), 1000, 2000, "203.0.113.9:51820"};
  peers.live[stale] = {stale, true, now - std::chrono::minutes(10), 5, 6, ""};
  peers.live[off] = {off, false, now - std::chrono::seconds(5), 0, 0, ""};
  // Its handshake is just 5 seconds old, so only being disabled can keep this client out of the
  // connected count.
  ASSERT_EQ(browser.send(http::verb::post, "/api/wireguard/client/" + off + "/disable").status,
            http::status::no_content);

  Response response = get("/api/wireguard/client/status");
  ASSERT_EQ(response.status, http::status::ok);
  auto body = ordered_json::parse(response.body());
  EXPECT_EQ(body["revision"], "r1");
  EXPECT_EQ(body["total"], 4);
  EXPECT_EQ(body["connected"], 1);  // a recent handshake of an enabled client
  // The client without an entry in peers.live is part of the total of 4 but has no row here.
  ASSERT_EQ(body["clients"].size(), 3u);
  EXPECT_EQ(body["clients"][0]["id"], online);
  EXPECT_EQ(body["clients"][0]["endpoint"], "203.0.113.9:51820");
  EXPECT_EQ(body["clients"][0]["transferTx"], 2000);
  EXPECT_EQ(body["clients"][1]["id"], stale);
  // An empty endpoint in the live state is answered as null, not as an empty string.
  EXPECT_EQ(body["clients"][1]["endpoint"], nullptr);
  // ordered_json keeps the keys as they were sent, so this fixes both the set of fields and their
  // order. A field added to the poll has to be added here too.
  std::vector<std::string> keys;
  for (auto& [key, value] : body["clients"][0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "latestHandshakeAt", "transferRx", "transferTx", "endpoint"));
}

TEST_F(ClientStatus, PolledRoutesAnswer304WhileNothingChanged) {
  addClient("phone");
  // Both passes share one set of peers, so the second starts with the clients the first one added.
  // That does no harm, as each pass takes a tag of its own before it changes anything.
  for (const char* route : {"/api/wireguard/client/status", "/api/wireguard/client"}) {
    Response first = get(route);
    std::string tag = header(first, http::field::etag);
    ASSERT_THAT(tag, ::testing::StartsWith("W/\"")) << route;
    EXPECT_EQ(header(first, http::field::cache_control), "no-cache");

    Response same = get(route, tag);
    EXPECT_EQ(same.status, http::status::not_modified) << route;
    EXPECT_EQ(same.bodySize(), 0u);
    // If-None-Match may list several tags and compares them weakly. Cutting off the first two
    // characters turns W/"abc" into "abc", which must still match from second place in the list.
    EXPECT_EQ(get(route, "\"other\", " + tag.substr(2)).status, http::status::not_modified) << route;

    // On the second pass this entry is already there, so the added client alone has to change the
    // tag.
    peers.live["x"] = {};
    addClient("another");
    EXPECT_EQ(get(route, tag).status, http::status::ok) << route;
  }
  // Without a session there is nothing to tag.
  Browser stranger{app.get()};
  EXPECT_EQ(stranger.send(http::verb::get, "/api/wireguard/client/status").status, http::status::unauthorized);
}

TEST_F(ClientStatus, ClientSettingsAndPresharedKeyRoutes) {
  std::string id = addClient("router");
  peers.calls.clear();
  struct Case {
    std::string body;
    http::status status;
    std::string answer;  // the body, or the call made
  };
  // An accepted body is checked by the call it leads to, written as
  // id|allowedIPs|dns|mtu|keepalive|networks. A field left out shows as "-", a null mtu as 0 and a
  // null keepalive as -1, so {"mtu":null} gives "-|-|0|-|-". Unlike those two, dns takes no null.
  const Case cases[] = {
      {R"({"dns":"10.0.0.53","mtu":1380,"keepalive":null,"allowedIPs":"10.0.0.0/8","networks":"192.168.50.0/24"})",
       http::status::no_content, "SetPeerSettings " + id + "|10.0.0.0/8|10.0.0.53|1380|-1|192.168.50.0/24"},
      {R"({"mtu":null})", http::status::no_content, "SetPeerSettings " + id + "|-|-|0|-|-"},
      {R"({"networks":"198.18.0.0/24"})", http::status::bad_request,
       R"({"error":"overlaps the client network","field":"networks"})"},
      {R"({"mtu":"1380"})", http::status::bad_request, R"({"error":"mtu must be a whole number or null","field":"mtu"})"},
      {R"({"dns":null})", http::status::bad_request, R"({"error":"dns must be a string","field":"dns"})"},
      {R"({"preSharedKey":"x"})", http::status::bad_request,
       R"({"error":"Unknown setting \"preSharedKey\"","field":"preSharedKey"})"},
      {"[1]", http::status::bad_request, R"({"error":"Settings must be a JSON object"})"},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that ElementsAre proves this one request made exactly one call.
    peers.calls.clear();
    Response response = browser.send(http::verb::put, "/api/wireguard/client/" + id + "/settings", c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    if (c.status == http::status::no_content) {
      EXPECT_THAT(peers.calls, ::testing::ElementsAre(c.answer)) << c.body;
    } else {
      EXPECT_EQ(response.body(), c.answer + "\n") << c.body;
    }
  }
  Response unknown = browser.send(http::verb::put, "/api/wireguard/client/nobody/settings", R"({"dns":""})");
  EXPECT_EQ(unknown.status, http::status::not_found);
  EXPECT_EQ(unknown.body(), "{\"error\":\"Client not found\"}\n");

  peers.calls.clear();
  EXPECT_EQ(browser.send(http::verb::post, "/api/wireguard/client/" + id + "/preshared-key").status, http::status::no_content);
  EXPECT_EQ(browser.send(http::verb::delete_, "/api/wireguard/client/" + id + "/preshared-key").status,
            http::status::no_content);
  EXPECT_EQ(browser.send(http::verb::post, "/api/wireguard/client/nobody/preshared-key").status, http::status::not_found);
  // POST passes true and DELETE false. The call for the unknown id is recorded as well, so the
  // route asks the peers and does not refuse the id beforehand.
  EXPECT_THAT(peers.calls, ::testing::ElementsAre("SetPresharedKey " + id + "|true", "SetPresharedKey " + id + "|false",
                                                  "SetPresharedKey nobody|true"));
}

}  // namespace
}  // namespace quorvel::admin
